/*
 * Drives the server's half of a token exchange as a state machine that processMsg advances one
 * step per call. readPackages keeps the viewer's packages that the server also has, and
 * nextAttempt announces the first that yields an acceptor. readToken gathers tokens for
 * handleToken, which feeds them to that acceptor until a session appears or the attempt fails and
 * nextAttempt runs again. The current step, remaining candidates and pending token length live in
 * members, so the exchange can pause between calls.
 */
#include "libs/sso/SAuthSSO.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SAuthProto.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "libs/sso/SSecTypeSSO.h"

namespace sso {

namespace {

plat::LogSrc authLog("SAuthSSO");

[[maybe_unused]] const int registered = (kqauth::registerKqauthMessages(), 0);
[[maybe_unused]] plat::BoolParameter& registeredStop = stopSsoIfAuthPackageFailsParam();

// Takes the place of a token length in both directions to say that the attempt failed, so a real
// token can have at most 65534 bytes.
constexpr uint16_t kAttemptFailed = 0xFFFF;

}  // namespace

plat::BoolParameter& stopSsoIfAuthPackageFailsParam() {
  static auto* p = new plat::BoolParameter(
      "StopSsoIfAuthPackageFails",
      "If authentication fails using one SSPI package then stop authenticating", true, true);
  return *p;
}

SAuthSSO::SAuthSSO(kqauth::SConn* conn, AcceptorFactory* acceptors)
    : kqauth::SAuth(kqauth::kAuthSingleSignOn, conn), acceptors_(acceptors) {
  step_.stateFn = &SAuthSSO::readPackages;
}

SAuthSSO::~SAuthSSO() = default;

bool SAuthSSO::processMsg() {
  if (!step_.stateFn) return true;
  return step_.step(this, in);
}

// The whole list is one message, read at once.
bool SAuthSSO::readPackages() {
  int count = in->readU16();
  std::vector<plat::String> names;
  for (int i = 0; i < count; i++) names.push_back(in->readString8(true));
  std::vector<plat::String> server = acceptors_->packages();
  authLog.debug("Client supports %d package(s), server supports %d", count, int(server.size()));
  candidates_.clear();
  // Candidates follow the viewer's order and the match is case-sensitive. A name the viewer lists
  // twice is kept twice and gives two attempts, while the break limits each listed name to one.
  for (const plat::String& name : names) {
    authLog.debug("Client package \"%s\"", name.c_str());
    for (const plat::String& p : server)
      if (std::strcmp(p.c_str(), name.c_str()) == 0) {
        candidates_.push_back(p);
        break;
      }
  }
  // Set before nextAttempt, which clears the step again when no candidate is left; the other way
  // round a finished method would wait for a token.
  step_.stateFn = &SAuthSSO::readToken;
  nextAttempt();
  return true;
}

// Sends the name of the next package whose acceptor can be created, then 0 and the principal, or 1
// when there is none. Each candidate is removed before it is tried, so one that throws is skipped.
// With the list empty, a lone zero byte closes the exchange.
void SAuthSSO::nextAttempt() {
  for (;;) {
    if (candidates_.empty()) {
      authLog.info("Ending SSO attempt, no credentials established");
      rdr::OutStream* os = conn->startMsg(kqauth::kMsgAuthExchange);
      os->writeU8(0);
      conn->endMsg(false);
      done = true;
      succeeded = false;
      acceptor_.reset();
      step_.stateFn = nullptr;
      return;
    }
    plat::String package = candidates_.front();
    candidates_.erase(candidates_.begin());
    authLog.debug("Trying: %s", package.c_str());
    acceptor_.reset();
    try {
      acceptor_ = acceptors_->createAcceptor(conn, package.c_str());
    } catch (const plat::Exception& e) {
      authLog.info("Retrying: %s", e.str());
      continue;
    }
    rdr::OutStream* os = conn->startMsg(kqauth::kMsgAuthExchange);
    os->writeString8(package.c_str());
    plat::String principal = acceptor_->principal();
    authLog.debug("Principal: %s", principal.isNull() ? "<null>" : principal.c_str());
    if (principal.isNull()) {
      os->writeU8(1);
    } else {
      os->writeU8(0);
      os->writeString8(principal.c_str());
    }
    conn->endMsg(true);
    return;
  }
}

bool SAuthSSO::readToken() {
  authLog.debug("Process token");
  // -1 means a length comes next. Any other value was read by an earlier call, so a call that
  // resumes midway through a token does not take token bytes for a length.
  if (tokenLength_ < 0) {
    int length = in->readU16();
    if (length == kAttemptFailed) {
      authLog.debug("Authentication failed");
      nextAttempt();
      return true;
    }
    tokenLength_ = length;
    // The length is consumed; the bytes follow piece by piece.
    in->setCheckpoint();
  }
  const uint8_t* data = nullptr;
  if (tokenLength_ > 0) {
    tokenReader_.init(in, tokenLength_);
    rdr::Bytes b = tokenReader_.read(false);
    if (!b.data) return false;
    data = b.data;
  }
  authLog.debug("Read %d-byte token", tokenLength_);
  int length = tokenLength_;
  tokenLength_ = -1;
  handleToken(data, length);
  tokenReader_.reset();
  return true;
}

void SAuthSSO::handleToken(const uint8_t* token, int length) {
  try {
    plat::MBuf<unsigned char> reply;
    std::unique_ptr<kqauth::SSession> session = acceptWireToken(*acceptor_, length, token, reply);
    if (reply.length() > 0) {
      authLog.debug("Send %d-byte token", reply.length());
      rdr::OutStream* os = conn->startMsg(kqauth::kMsgAuthExchange);
      os->writeU16(uint16_t(reply.length()));
      os->writeBytes(reply.data(), reply.length());
      conn->endMsg(true);
    }
    if (!session) return;
    authLog.info("SSO username \"%s\"", session->getUserName());
    // A refusal here throws into the handler below, so an authenticated but unauthorised user
    // counts as a failed attempt and no session is handed over.
    requireAuthorised(*session);
    rdr::OutStream* os = conn->startMsg(kqauth::kMsgAuthExchange);
    os->writeU16(0);
    conn->endMsg(false);
    done = true;
    succeeded = true;
    acceptor_.reset();
    step_.stateFn = nullptr;
    conn->sessionReady(std::move(session));
  } catch (const plat::Exception& e) {
    bool outright = isOutrightRefusal(e);
    authLog.info("%s: %s", outright ? "Failed" : "Retrying", displayText(e).c_str());
    rdr::OutStream* os = conn->startMsg(kqauth::kMsgAuthExchange);
    os->writeU16(kAttemptFailed);
    conn->endMsg(false);
    // Emptying the list makes nextAttempt send the closing zero byte at once; after other
    // failures, or with the parameter off, the remaining packages still get their turn.
    if (outright && stopSsoIfAuthPackageFailsParam()) candidates_.clear();
    nextAttempt();
  }
}

SAuthSSOFactory::SAuthSSOFactory(kqauth::SAuthFactoryMgr* mgr, AcceptorFactory* acceptors)
    : kqauth::SAuthFactory(mgr, kqauth::kAuthSingleSignOn), acceptors_(acceptors) {}

std::unique_ptr<kqauth::SAuth> SAuthSSOFactory::create(int, kqauth::SConn* conn, int,
                                                       const uint8_t*) {
  return std::make_unique<SAuthSSO>(conn, acceptors_);
}

}  // namespace sso
