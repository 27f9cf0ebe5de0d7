/*
 * Asks a viewer for the credentials that a verifier needs and turns the verifier's verdict into a
 * session or an exception. The state function moves from sendMask to readCredentials to verify,
 * and a null one means finished. A verifier may answer within startVerify or hand back a pending
 * check; in that case messages are suspended until verifyDone, and the next processMsg collects
 * the result. The user name outlives the password, because a refusal is logged with it.
 */
#include "kqcore/libs/rfbsec/SSecTypeUserPasswd.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfbsec {

namespace {
plat::LogSrc vlog("SSecTypeUserPasswd");
[[maybe_unused]] const int sSecTypeUserPasswdRegistered = (kqauth::registerKqauthMessages(), 0);
}  // namespace

// The XOR gives each combination its own value: user name and password 3 ^ 2 = 1, password only 2,
// user name only 3, neither 0.
int SSecTypeUserPasswd::credentialMask(bool needsUserName, bool needsPassword) {
  return (needsUserName ? 3 : 0) ^ (needsPassword ? 2 : 0);
}

SSecTypeUserPasswd::SSecTypeUserPasswd(int number, rfb::SProto* proto,
                                       kqauth::UserPasswdVerifier* verifier)
    : rfb::SSecType(number, proto), verifier(verifier) {
  sm.stateFn = &SSecTypeUserPasswd::sendMask;
}

SSecTypeUserPasswd::~SSecTypeUserPasswd() = default;

// The verifier works on a kqauth::SConn, which the protocol object must also implement; the cast
// fails with an exception if it does not.
kqauth::SConn* SSecTypeUserPasswd::authConn() {
  auto* c = dynamic_cast<kqauth::SConn*>(proto);
  if (!c) throw plat::Exception("protocol object without an authentication view");
  return c;
}

// verify is called directly rather than through step, since its result is the final answer: false
// while the check is pending, true once a session is set.
bool SSecTypeUserPasswd::processMsg() {
  rdr::InStream* is = getConnection()->getInStream();
  while (sm.stateFn) {
    // A finished verification stops the machine and answers for itself.
    if (sm.stateFn == &SSecTypeUserPasswd::verify) return verify();
    if (!sm.step(this, is)) return false;
  }
  return true;
}

bool SSecTypeUserPasswd::sendMask() {
  kqauth::SConn* c = authConn();
  int mask = credentialMask(verifier->needsUserName(c), verifier->needsPassword(c));
  rdr::OutStream* os = getConnection()->getOutStream();
  os->writeU8(uint8_t(mask));
  os->flush();
  // With mask 0 the viewer sends nothing, so waiting for credentials would hang; verify then runs
  // with both strings unset.
  sm.stateFn = mask ? &SSecTypeUserPasswd::readCredentials : &SSecTypeUserPasswd::verify;
  return true;
}

bool SSecTypeUserPasswd::readCredentials() {
  rdr::InStream* is = getConnection()->getInStream();
  plat::SecureString u = is->readString8Utf8(false);
  plat::SecureString p = is->readString8Utf8(false);
  rfb::SConnection* conn = getConnection();
  user.assign(conn->stringFromWire(u.c_str()));
  passwd.assign(conn->stringFromWire(p.c_str()));
  conn->stringFromWire("");
  sm.stateFn = &SSecTypeUserPasswd::verify;
  return true;
}

// The flag is set before messages resume, so that a processMsg run by the resume finds the answer
// ready.
void SSecTypeUserPasswd::verifyDone() {
  answered = true;
  getConnection()->suspendMsgs(false);
}

// Entered once to start the check and, if that leaves it pending, again to collect the result.
// Each outcome, good or bad, clears the state function, so a finished check is not run twice.
bool SSecTypeUserPasswd::verify() {
  try {
    std::unique_ptr<kqauth::SSession> session;
    if (pending) {
      // A call that comes before verifyDone changes nothing and keeps waiting.
      if (!answered) return false;
      // The finished check goes before its outcome is acted on.
      std::unique_ptr<kqauth::PendingVerify> done = std::move(pending);
      session = done->takeResult();
    } else {
      kqauth::SConn* c = authConn();
      // Both strings are read whenever the mask is not 0, so a viewer asked only for a password
      // can still send a name; that ends the connection instead of being ignored.
      if (!verifier->needsUserName(c) && !user.empty())
        throw rfb::ConnClose(kqauth::kqauthText("kqauth_none_unexpected_user"), "UnexpectedUser",
                             rfb::ConnClose::kError);
      pending = verifier->startVerify(c, user.c_str(), passwd.c_str(), this, session);
      if (pending) {
        // The verifier has been given the password, so no copy is kept here during the wait.
        passwd.assign(nullptr);
        getConnection()->suspendMsgs(true);
        return false;
      }
    }
    sm.stateFn = nullptr;
    // A refusal leaves the connection without a session: the server's
    // connection takes only real ones.
    if (session) {
      setSession(std::move(session));
      user.assign(nullptr);
      passwd.assign(nullptr);
      return true;
    }
    passwd.assign(nullptr);
    vlog.info("Failed authentication attempt for user \"%s\"", user.c_str());
    throw kqauth::AuthFailure(kqauth::kqauthText("kqauth_bad_userpasswd"));
  } catch (rfb::ConnClose&) {
    sm.stateFn = nullptr;
    throw;
  } catch (plat::Exception& e) {
    sm.stateFn = nullptr;
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    vlog.error("Auth error: %s", text);
    throw kqauth::AuthError(kqauth::kqauthText("kqauth_error_auth_error"));
  }
}

// A restored object counts as finished: processMsg returns true at once and asks for nothing.
void SSecTypeUserPasswd::unserialize(rdr::InStream&) {
  sm.stateFn = nullptr;
}

// Writes nothing, and may be called only after the check has ended, since a half-done one could
// not be restored.
void SSecTypeUserPasswd::serialize(rdr::OutStream&) {
  PLAT_ASSERT(!sm.stateFn);
}

}  // namespace rfbsec
