/*
 * Runs the sign-on exchange on the connection's streams as a chain of steps, each of which names
 * its successor in step_. After the version and the package list, nextAttempt, readTokenLength and
 * readToken loop over the candidates, with handleToken deciding whether to go on, retry or finish.
 * When no candidate is left or a refusal is outright, requestFallback and readCredentials ask for
 * a user name and password instead. A null step marks the end, and serialize relies on it.
 */
#include "libs/sso/SSecTypeSSO.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace sso {

namespace {

plat::LogSrc ssoLog("SSecTypeSSO");

[[maybe_unused]] const int registered = (kqauth::registerKqauthMessages(), 0);

constexpr uint16_t kAttemptFailed = 0xFFFF;

}  // namespace

// Goes by the type string, so a ConnClose that carries one of these two types counts as well;
// exceptions of other types leave the remaining packages to be tried.
bool isOutrightRefusal(const plat::Exception& e) {
  return std::strcmp(e.type(), "AuthFailure") == 0 || std::strcmp(e.type(), "AuthDenied") == 0;
}

plat::String displayText(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  return plat::String(text);
}

SSecTypeSSO::SSecTypeSSO(int number, rfb::SProto* proto, crypto::RsaPrivateKeyGetter* keys,
                         AcceptorFactory* acceptors, kqauth::UserPasswdVerifier* verifiers)
    : rfbsec::SSecTypeRA2Base(number, proto, keys, nullptr),
      acceptors_(acceptors),
      verifiers_(verifiers) {
  step_.stateFn = &SSecTypeSSO::sendVersion;
}

SSecTypeSSO::~SSecTypeSSO() = default;

// Throws when the protocol object lacks this view. nextAttempt calls it inside its try block, so
// there the failure only skips a package, and in readCredentials it ends as an authentication
// error.
kqauth::SConn* SSecTypeSSO::authConn() {
  auto* c = dynamic_cast<kqauth::SConn*>(proto);
  if (!c) throw plat::Exception("protocol object without an authentication view");
  return c;
}

rdr::InStream* SSecTypeSSO::in() {
  return getConnection()->getInStream();
}

rdr::OutStream* SSecTypeSSO::out() {
  return getConnection()->getOutStream();
}

// Runs steps until one lacks input, then returns false; the next call resumes at the same step.
// True means the exchange is complete.
bool SSecTypeSSO::authenticate() {
  while (step_.stateFn)
    if (!step_.step(this, in())) return false;
  return true;
}

bool SSecTypeSSO::sendVersion() {
  ssoLog.debug("RA2 setup complete");
  out()->writeU8(1);
  out()->flush();
  step_.stateFn = &SSecTypeSSO::readVersion;
  return true;
}

bool SSecTypeSSO::readVersion() {
  int version = in()->readU8();
  ssoLog.debug("SSO client chose version %d, my version %d", version, 1);
  if (version != 1) throw plat::ExceptionFmt("Unsupported SSO version %d", version);
  step_.stateFn = &SSecTypeSSO::readCount;
  return true;
}

bool SSecTypeSSO::readCount() {
  uint32_t count = in()->readU32();
  // Zero must be refused because readPackage decrements before it compares: a count of 0 would
  // wrap to 4294967295 and the step would keep asking for names. The largest count accepted is
  // 1023.
  if (count == 0 || count > kMaxPackages)
    throw plat::ProtocolError("Bad number of SSO packages %d", int(count));
  remaining_ = count;
  serverPackages_ = acceptors_->packages();
  ssoLog.debug("SSO client supports %d packages, server supports %d", int(count),
               int(serverPackages_.size()));
  step_.stateFn = &SSecTypeSSO::readPackage;
  return true;
}

bool SSecTypeSSO::readPackage() {
  plat::String name(getConnection()->readString(*in()));
  ssoLog.debug("SSO client package \"%s\"", name.c_str());
  // Candidates keep the viewer's order, whatever order the server lists its own. The comparison is
  // case-sensitive, and a name sent twice gets two attempts.
  for (const plat::String& p : serverPackages_)
    if (std::strcmp(p.c_str(), name.c_str()) == 0) candidates_.push_back(p);
  if (--remaining_ == 0) step_.stateFn = &SSecTypeSSO::nextAttempt;
  return true;
}

bool SSecTypeSSO::nextAttempt() {
  for (;;) {
    // Unlike a failed acceptor, which just moves the loop on, an empty list leaves the package
    // phase for good.
    if (candidates_.empty()) {
      step_.stateFn = &SSecTypeSSO::requestFallback;
      return true;
    }
    plat::String package = candidates_.front();
    candidates_.erase(candidates_.begin());
    ssoLog.debug("SSO trying: %s", package.c_str());
    acceptor_.reset();
    try {
      acceptor_ = acceptors_->createAcceptor(authConn(), package.c_str());
    } catch (const plat::Exception& e) {
      ssoLog.info("SSO retrying: %s", e.str());
      continue;
    }
    rfb::SConnection* conn = getConnection();
    conn->writeString(*out(), package.c_str());
    plat::String principal = acceptor_->principal();
    ssoLog.debug("SSO principal: %s", principal.isNull() ? "<null>" : principal.c_str());
    if (principal.isNull()) {
      out()->writeU8(1);
    } else {
      out()->writeU8(0);
      conn->writeString(*out(), principal.c_str());
    }
    out()->flush();
    step_.stateFn = &SSecTypeSSO::readTokenLength;
    return true;
  }
}

// The length is a step of its own and is kept in tokenLength_, so readToken can be repeated while
// bytes arrive without reading the length again.
bool SSecTypeSSO::readTokenLength() {
  int length = in()->readU16();
  ssoLog.debug("SSO process token");
  if (length == kAttemptFailed) {
    ssoLog.debug("SSO authentication failed");
    step_.stateFn = &SSecTypeSSO::nextAttempt;
    return true;
  }
  tokenLength_ = length;
  step_.stateFn = &SSecTypeSSO::readToken;
  return true;
}

bool SSecTypeSSO::readToken() {
  const uint8_t* data = nullptr;
  if (tokenLength_ > 0) {
    tokenReader_.init(in(), tokenLength_);
    rdr::Bytes b = tokenReader_.read(false);
    if (!b.data) return false;
    data = b.data;
  }
  ssoLog.debug("SSO %d-byte token complete", tokenLength_);
  bool succeeded = handleToken(data, tokenLength_);
  tokenReader_.reset();
  // On false, handleToken has already chosen the next step, which must not be overwritten here.
  if (succeeded) step_.stateFn = nullptr;
  return true;
}

bool SSecTypeSSO::handleToken(const uint8_t* token, int length) {
  try {
    plat::MBuf<unsigned char> reply;
    std::unique_ptr<kqauth::SSession> session = acceptWireToken(*acceptor_, length, token, reply);
    if (reply.length() > 0) {
      ssoLog.debug("SSO send %d-byte reply", reply.length());
      out()->writeU16(uint16_t(reply.length()));
      out()->writeBytes(reply.data(), reply.length());
      out()->flush();
    }
    if (!session) {
      step_.stateFn = &SSecTypeSSO::readTokenLength;
      return false;
    }
    ssoLog.info("SSO username \"%s\"", session->getUserName());
    // Checked before setSession, so a user without authorisation never becomes the connection's
    // session; the exception makes this a failed attempt.
    requireAuthorised(*session);
    setSession(std::move(session));
    out()->writeU16(0);
    out()->flush();
    acceptor_.reset();
    return true;
  } catch (const plat::Exception& e) {
    bool outright = isOutrightRefusal(e);
    ssoLog.info("SSO %s: %s", outright ? "failed" : "retrying", displayText(e).c_str());
    // Not flushed here: both possible next steps lead to a flush, so the failure mark can travel
    // together with the next package name or the password request.
    out()->writeU16(kAttemptFailed);
    // An outright refusal skips the remaining candidates and goes straight to the password,
    // whatever StopSsoIfAuthPackageFails says.
    step_.stateFn = outright ? &SSecTypeSSO::requestFallback : &SSecTypeSSO::nextAttempt;
    return false;
  }
}

bool SSecTypeSSO::requestFallback() {
  acceptor_.reset();
  ssoLog.info("Requesting username & password");
  // A zero byte where a package name would otherwise start tells the viewer to send a user name
  // and password.
  out()->writeU8(0);
  out()->flush();
  step_.stateFn = &SSecTypeSSO::readCredentials;
  return true;
}

bool SSecTypeSSO::readCredentials() {
  rdr::InStream* is = in();
  plat::SecureString u = is->readString8Utf8(false);
  plat::SecureString p = is->readString8Utf8(false);
  rfb::SConnection* conn = getConnection();
  plat::SecureString user, passwd;
  user.assign(conn->stringFromWire(u.c_str()));
  passwd.assign(conn->stringFromWire(p.c_str()));
  conn->stringFromWire("");
  // Whatever happens now, the security phase completes before a close.
  step_.stateFn = nullptr;
  // ConnClose is itself a plat::Exception, so its handler must come first to let it through
  // unchanged. Other exceptions are logged in detail and replaced by a general authentication
  // error. Without verifiers no password can succeed, and a null session from verify means the
  // credentials were wrong.
  try {
    if (!verifiers_) throw kqauth::AuthFailure("Single sign-on failed");
    setSession(verifiers_->verify(authConn(), user.c_str(), passwd.c_str()));
    if (!getSession()) {
      ssoLog.info("Failed authentication attempt for user \"%s\"", user.c_str());
      throw kqauth::AuthFailure(kqauth::kqauthText("kqauth_bad_userpasswd"));
    }
  } catch (rfb::ConnClose&) {
    throw;
  } catch (const plat::Exception& e) {
    ssoLog.error("Auth error: %s", displayText(e).c_str());
    throw kqauth::AuthError(kqauth::kqauthText("kqauth_error_auth_error"));
  }
  return true;
}

void SSecTypeSSO::unserialize(rdr::InStream& is) {
  // No exchange is resumed from serialized state: with the step cleared, authenticate would return
  // true at once.
  step_.stateFn = nullptr;
  rfbsec::SSecTypeRA2Base::unserialize(is);
}

void SSecTypeSSO::serialize(rdr::OutStream& os) {
  // The step, candidates and acceptor are not written out, so serializing is allowed only after
  // the exchange has ended.
  PLAT_ASSERT(!step_.stateFn);
  rfbsec::SSecTypeRA2Base::serialize(os);
}

SSecTypeSSOFactory::SSecTypeSSOFactory(rfbsec::SSecTypeFactoryMgr* mgr, AcceptorFactory* acceptors,
                                       kqauth::UserPasswdVerifier* verifiers,
                                       crypto::RsaPrivateKeyGetter* keys,
                                       rfb::SecVerifier* verifier)
    : rfbsec::SSecTypeFactoryRA2Base(mgr, keys, verifier),
      verifiers_(verifiers),
      acceptors_(acceptors) {
  registerNumbers("SSO,SSOne");
}

std::unique_ptr<rfb::SSecType> SSecTypeSSOFactory::create(int number, rfb::SProto* proto) {
  return std::make_unique<SSecTypeSSO>(number, proto, keys, acceptors_, verifiers_);
}

}  // namespace sso
