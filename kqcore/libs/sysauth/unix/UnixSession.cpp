/*
 * Turns the outcome of a system account's password check into a session that carries the account's
 * permissions, and writes its start, rejection and end to the system log. A check runs either
 * inside verify, which blocks, or as a PendingUnixCheck that startVerify hands back while the root
 * channel or a helper process is still working. Both ways begin with accountName, which settles
 * the account, and finish in conclude, which logs a refusal or builds the session. Permissions are
 * looked up when a session is built and stay as they are when a later step is merged in.
 */
#include "kqcore/libs/sysauth/unix/UnixSession.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>

#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/sysauth/NameLookup.h"
#include "kqcore/libs/sysauth/SecurityPrincipal.h"
#include "kqcore/libs/sysauth/SysauthMessages.h"
#include "kqcore/libs/sysauth/unix/CoprocessCheck.h"
#include "kqcore/libs/sysauth/unix/PamHelperCheck.h"

namespace sysauth {

namespace {

plat::LogSrc verifierLog("UserPasswdVerifierUnix");

// The syslog prefix is facility times 8 plus severity: authpriv is 10 and notice is 5, so 10 * 8 +
// 5 = 85.
constexpr int kAuthprivNotice = 85;

// Allocated once and not freed, because a session that ends during process exit still needs the
// path.
plat::String& logSocket() {
  static auto* path = new plat::String("/dev/log");
  return *path;
}

// "%s[%ld,%s]": program, process id, effective user. Kept to the very end:
// sessions may still end while the process exits.
const plat::String& identity() {
  // Built at the first log line and then fixed: a later change of the effective user does not show
  // in it.
  static const plat::String* ident = new plat::String([] {
    os::UserInfo info;
    uid_t euid = geteuid();
    plat::String euidText = plat::String::format("<euid-%u>", unsigned(euid));
    const char* name = os::getUserNameOr(info, euid, euidText.c_str());
    return plat::String::format("%s[%ld,%s]", program_invocation_short_name, long(getpid()), name);
  }());
  return *ident;
}

}  // namespace

void setSessionLogSocket(const char* path) {
  logSocket() = plat::String(path ? path : "/dev/log");
}

// Each call opens and closes its own socket, so no connection to the log daemon has to be kept
// alive or restored. Failures are dropped silently.
void sessionLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  plat::String text = plat::String::vformat(format, args);
  va_end(args);
  plat::String line =
      plat::String::format("<%d>%s: %s", kAuthprivNotice, identity().c_str(), text.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  plat::strCopy(addr.sun_path, logSocket().c_str(), int(sizeof addr.sun_path));
  // No system log is no reason to refuse a viewer.
  (void)sendto(fd, line.c_str(), size_t(line.length()), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
}

// The permissions are looked up before the base is built. If the lookup throws, no session exists,
// and neither a start nor an end line is written.
UnixSession::UnixSession(const char* userName, const char* backend)
    : kqauth::SSessionWithPerms(userName, backend, getUserPermissions(userName, nullptr)) {
  logStart("");
}

UnixSession::UnixSession(const char* userName, const char* backend, NameLookup* lookup)
    : kqauth::SSessionWithPerms(userName, backend, getUserPermissions(userName, lookup)) {
  logStart("");
}

// The base starts with an empty name and no permissions, since the real values are known only once
// the stream has been read.
UnixSession::UnixSession(rdr::InStream& in)
    : kqauth::SSessionWithPerms("", nullptr, kqauth::Permissions()) {
  backends.clear();
  unserialize(in);
  // This must follow unserialize, which supplies the user name, and precede logStart, so that the
  // log shows the reduced rights. A right that came with the transfer but is no longer granted by
  // the list is lost here.
  permissions.restrictTo(getUserPermissions(user.c_str(), nullptr));
  logStart(", transfer in");
}

// A session that was logged as rejected gets this end line too.
UnixSession::~UnixSession() {
  sessionLog("session ended: user %s%s", user.c_str(), transferredOut ? ", transfer out" : "");
}

void UnixSession::logStart(const char* suffix) {
  if (!permissions.anyGranted())
    sessionLog("session rejected: user %s permission denied%s", user.c_str(), suffix);
  else {
    // Canonical form is wanted for the log text only, so a copy is changed and the session's own
    // permissions stay untouched.
    kqauth::Permissions canonical(permissions);
    canonical.canonicalise();
    sessionLog("session started: user %s permissions %s%s", user.c_str(), canonical.toString(),
               suffix);
  }
}

// The name is compared only when the other session is a UnixSession too. A mismatch throws before
// the base merge, which leaves this session unchanged.
void UnixSession::merge(kqauth::SSession& other) {
  if (auto* unix = dynamic_cast<UnixSession*>(&other)) {
    if (!createNameLookup(user.c_str())->isUser(unix->user.c_str()))
      throw kqauth::AuthFailure(sysauthText("sysauth_auth_username_mismatch"));
  }
  // The user name and back-ends only: a Unix session keeps its own
  // user's permissions.
  kqauth::SSession::merge(other);
}

UserPasswdVerifierUnix& UserPasswdVerifierUnix::instance() {
  static UserPasswdVerifierUnix verifier;
  return verifier;
}

// A null name counts as empty. The output is written even when the name is refused, so callers
// must look at the return value first.
bool UserPasswdVerifierUnix::accountName(const char* userName, plat::String& user) {
  user = plat::String(userName ? userName : "");
  if (user.length() > kMaxCheckUserName) {
    verifierLog.info("User name longer than %d bytes refused", kMaxCheckUserName);
    sessionLog("authentication failed: user name too long");
    return false;
  }
  if (user.empty()) {
    // As root the process's own account is root: an empty name would be a
    // root login nobody asked for.
    if (getuid() == 0 || geteuid() == 0) {
      verifierLog.info("Empty user name refused");
      sessionLog("authentication failed: empty user name");
      return false;
    }
    // An empty name means the real user of the process: run by uid 1000, the account with uid 1000
    // is checked.
    os::UserInfo info;
    os::lookupUser(info, getuid());
    user = plat::String(info.pw.pw_name);
  }
  return true;
}

// A refusal is logged under the name that was asked for, while a success uses the name the check
// reported, which may differ.
std::unique_ptr<kqauth::SSession> UserPasswdVerifierUnix::conclude(const plat::String& given,
                                                                   const plat::String& user,
                                                                   bool passed) {
  if (!passed) {
    sessionLog("authentication failed: user %s", given.c_str());
    return nullptr;
  }
  return std::make_unique<UnixSession>(user.c_str(), "SystemAuth");
}

std::unique_ptr<kqauth::SSession> UserPasswdVerifierUnix::verify(kqauth::SConn*,
                                                                 const char* userName,
                                                                 const char* passwd) {
  plat::String user;
  if (!accountName(userName, user)) return nullptr;
  // Kept because check may replace the name in place.
  plat::String given = user;
  bool passed = check_.check(user, passwd);
  return conclude(given, user, passed);
}

namespace {

// One helper or coprocess check on behalf of a connection.
class PendingUnixCheck : public kqauth::PendingVerify, public PamHelperCheck::Callback {
 public:
  // Through the coprocess when `viaRoot` is given, else through a helper.
  PendingUnixCheck(kqauth::UserPasswdVerifyCallback* callback, const plat::String& given,
                   const char* helperPath, UpcIpc* viaRoot)
      : callback_(callback), given_(given) {
    // Exactly one of the two checks is made, and start relies on that.
    if (viaRoot)
      rootCheck_ = std::make_unique<CoprocessCheck>(this, viaRoot);
    else
      helperCheck_ = std::make_unique<PamHelperCheck>(this, false, helperPath);
  }

  // True when the answer came before the helper or coprocess was needed.
  bool start(const char* password) {
    // An answer that arrives while this flag is set only marks the check finished. The caller then
    // learns of it from the return value and not through verifyDone.
    starting_ = true;
    if (rootCheck_)
      rootCheck_->start(given_.c_str(), password);
    else
      helperCheck_->start(given_.c_str(), password, pamApplicationNameParam().c_str(),
                          pamAccountCheckParam());
    starting_ = false;
    return finished_;
  }

  // Call it only after the answer is in: before that passed_ is still false, and a refusal would
  // be logged.
  std::unique_ptr<kqauth::SSession> takeResult() override {
    if (error_) std::rethrow_exception(error_);
    return UserPasswdVerifierUnix::conclude(given_, user_, passed_);
  }

 private:
  void checkDone(bool passed, const char* user) override {
    passed_ = passed;
    user_ = plat::String(user);
    answered();
  }
  void checkFailed(const plat::Exception& e) override {
    // Copying a ConnClose as a plain Exception would cut off its derived part, so its type is kept
    // for whoever catches it after takeResult.
    if (auto* close = dynamic_cast<const rfb::ConnClose*>(&e))
      error_ = std::make_exception_ptr(rfb::ConnClose(*close));
    else
      error_ = std::make_exception_ptr(plat::Exception(e));
    answered();
  }
  void answered() {
    finished_ = true;
    // The callback comes last, after all results are stored, so it may call takeResult at once.
    if (!starting_) callback_->verifyDone();
  }

  kqauth::UserPasswdVerifyCallback* callback_;
  plat::String given_;
  plat::String user_;
  bool passed_ = false;
  bool starting_ = false;
  bool finished_ = false;
  std::exception_ptr error_;
  std::unique_ptr<PamHelperCheck> helperCheck_;
  std::unique_ptr<CoprocessCheck> rootCheck_;
};

}  // namespace

// A returned object means the answer comes later through the callback. Null means the matter is
// settled: result holds the session, or stays as it was when the user is refused.
std::unique_ptr<kqauth::PendingVerify> UserPasswdVerifierUnix::startVerify(
    kqauth::SConn* conn, const char* userName, const char* passwd,
    kqauth::UserPasswdVerifyCallback* callback, std::unique_ptr<kqauth::SSession>& result) {
  UpcIpc* viaRoot = nullptr;
  if (getRootHelperIpc()) viaRoot = dynamic_cast<UpcIpc*>(getUserPasswdChecker());
  // The helper is considered only without a root channel. With neither available the check blocks
  // in verify.
  bool viaHelper =
      !getRootHelperIpc() && (!helperPath_.empty() || !PamViaHelper::findHelper().empty());
  if (!viaHelper && !viaRoot) {
    result = verify(conn, userName, passwd);
    return nullptr;
  }
  plat::String user;
  if (!accountName(userName, user)) return nullptr;
  auto pending = std::make_unique<PendingUnixCheck>(
      callback, user, helperPath_.empty() ? nullptr : helperPath_.c_str(), viaRoot);
  // While the check runs the caller owns it. If it has already finished, the result is taken here
  // and the callback is not called.
  if (!pending->start(passwd)) return pending;
  result = pending->takeResult();
  return nullptr;
}

}  // namespace sysauth
