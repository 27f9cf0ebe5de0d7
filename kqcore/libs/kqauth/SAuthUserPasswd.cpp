/*
 * Reads a user name and a password from the viewer, gives them to a verifier and turns the answer
 * into a session for the connection or an exception. The first processMsg call reads the fields
 * and starts the check; if that stays pending, it suspends the connection's messages and returns
 * false. verifyDone then records that the answer is there and resumes messages, and the next
 * processMsg call takes the result. The factory creates the method object and tells the viewer
 * which fields are wanted.
 */
#include "kqcore/libs/kqauth/SAuthUserPasswd.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

namespace kqauth {

namespace {

plat::LogSrc sAuthUserPasswdLog("SAuthUserPasswd");
[[maybe_unused]] const int sAuthUserPasswdRegistered = (registerKqauthMessages(), 0);

// One fixed field: the text up to its zero byte, repaired to UTF-8.
plat::SecureString readField(rdr::InStream& in) {
  uint8_t buf[SAuthUserPasswd::kFieldSize];
  // The result is the text's length, or negative without a zero byte, so the longest accepted text
  // has 255 bytes.
  int nul = in.readBytesFindNul(buf, sizeof buf);
  plat::SecureString text;
  if (nul >= 0) {
    const char* s = reinterpret_cast<const char*>(buf);
    if (plat::isValidUtf8(s, s + nul))
      text.assign(s, nul);
    else
      text = plat::SecureString(plat::fixUtf8(s, s + nul));
  }
  // Wiped before the throw, so that neither way out leaves a password on the stack.
  plat::secureZero(buf, sizeof buf);
  if (nul < 0) throw plat::ProtocolError("secure string not terminated");
  return text;
}

}  // namespace

SAuthUserPasswd::SAuthUserPasswd(SConn* conn, UserPasswdVerifier* verifier)
    : SAuth(kAuthUserPasswd, conn), verifier(verifier) {}

bool SAuthUserPasswd::processMsg() {
  // While the check runs there is no result to take, and the fields must not be read again.
  if (pending && !answered) return false;
  plat::SecureString passwd;
  if (!pending) {
    user = readField(*in);
    passwd = readField(*in);
    // The fields are read once, however long the check takes.
    in->setCheckpoint();
  }
  try {
    std::unique_ptr<SSession> s;
    if (pending) {
      // The finished check goes before its outcome is acted on.
      std::unique_ptr<PendingVerify> finished = std::move(pending);
      s = finished->takeResult();
    } else {
      // An unwanted name is refused rather than ignored.
      if (!verifier->needsUserName(conn) && !user.empty())
        throw rfb::ConnClose(kqauthText("kqauth_none_unexpected_user"), "UnexpectedUser",
                             rfb::ConnClose::kError);
      // The callback never runs before this returns, so the suspension below comes before
      // verifyDone lifts it.
      pending = verifier->startVerify(conn, user.c_str(), passwd.c_str(), this, s);
      if (pending) {
        conn->suspendMsgs(true);
        return false;
      }
    }
    if (!s) {
      sAuthUserPasswdLog.info("Failed authentication attempt for user \"%s\"", user.c_str());
      throw AuthFailure(kqauthText("kqauth_bad_userpasswd"));
    }
    done = true;
    succeeded = true;
    conn->sessionReady(std::move(s));
    return true;
  } catch (rfb::ConnClose&) {
    // Passes on with its own reason, while the next clause logs the detail and throws only a
    // general text.
    throw;
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    sAuthUserPasswdLog.error("Auth error: %s", text);
    throw AuthError(kqauthText("kqauth_error_auth_error"));
  }
}

void SAuthUserPasswd::verifyDone() {
  // Set first, because resuming can lead back into processMsg, which returns false until this is
  // true.
  answered = true;
  conn->suspendMsgs(false);
}

SAuthUserPasswdFactory::SAuthUserPasswdFactory(SAuthFactoryMgr* mgr, UserPasswdVerifier* verifier)
    : SAuthFactory(mgr, kAuthUserPasswd), verifier(verifier) {}

std::unique_ptr<SAuth> SAuthUserPasswdFactory::create(int, SConn* conn, int, const uint8_t*) {
  return std::make_unique<SAuthUserPasswd>(conn, verifier);
}

bool SAuthUserPasswdFactory::writeRequestData(int, SConn* conn, rdr::OutStream& out) {
  out.writeU8(verifier->needsUserName(conn) ? 1 : 0);
  out.writeU8(verifier->needsPassword(conn) ? 1 : 0);
  return true;
}

}  // namespace kqauth
