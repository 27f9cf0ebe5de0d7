/*
 * Decides where an account's password or standing is checked and carries the question there: to a
 * root coprocess over an inherited socket, to a helper process beside the executable, or to PAM in
 * this process, tried in that order. UpcIpc serves both remote ways: writeRequest sends a numbered
 * request, the waiting_ queue remembers who asked, and readMsg matches each result to its waiter
 * before takeResult turns it into a return value or an exception. Blocking and non-blocking
 * callers share the one root channel, so counters of both decide its blocking mode.
 */
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/Executable.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/sysauth/SysauthMessages.h"
#include "kqcore/libs/sysauth/unix/PamConversation.h"

namespace sysauth {

namespace {

plat::LogSrc rootLog("RootHelperIpc");
plat::LogSrc upcLog("UpcUnix");
plat::LogSrc checkLog("UserPasswdCheck");

constexpr const char* kHelperName = "ktvqpamhelper";

// Calling both functions here creates the parameters during static initialisation and not at their
// first use in a check.
[[maybe_unused]] plat::StringParameter& registeredApp = pamApplicationNameParam();
[[maybe_unused]] plat::BoolParameter& registeredFlag = pamAccountCheckParam();

// Read before main and removed, so that no child inherits the variable.
int takeCoprocessFd() {
  const char* value = std::getenv("ROOT_COPROCESS_FD");
  if (!value) return -1;
  // The value points into the environment, so it is parsed before the variable is removed.
  int fd = acceptCoprocessFd(value);
  unsetenv("ROOT_COPROCESS_FD");
  return fd;
}

int coprocessFd = takeCoprocessFd();

// The root channel, once decided; results waited for without blocking;
// synchronous readers at work.
io::MsgIpc* rootChannel = nullptr;
int rootAsyncWaiting = 0;
int rootSyncDepth = 0;

// Once a reply has been awaited without blocking, the loop watches the
// channel except while someone reads it synchronously. It never goes back
// to blocking by itself: that would happen inside the channel's own
// dispatch, whose next read would then wait for the peer.
void updateRootBlocking() {
  static bool watched = false;
  static bool blocking = true;
  if (rootAsyncWaiting > 0) watched = true;
  // The first non-blocking request makes want false. A synchronous check then raises the depth to
  // 1 and want is true until it ends. When no request is left, watched keeps want false.
  bool want = !watched || rootSyncDepth > 0;
  // Without a channel the remembered mode is left alone, so that a later call still sees the
  // difference and applies it.
  if (!rootChannel || want == blocking) return;
  blocking = want;
  rootChannel->setBlocking(want);
}

// Run at each request for a checker, because the checkers live on and would otherwise keep the
// parameter values of their first use.
void applySettings(UserPasswdCheck& c) {
  c.setApplicationName(pamApplicationNameParam().c_str());
  c.setAccountCheck(pamAccountCheckParam());
}

bool helperAvailable() {
  return !PamViaHelper::findHelper().isNull();
}

}  // namespace

// Created on first use and not freed, so it can be used from static initialisers and during exit,
// whatever their order.
plat::StringParameter& pamApplicationNameParam() {
  static auto* p = new plat::StringParameter(
      "PamApplicationName", plat::LocDesc("sysauth_param_pam_applname"), "ktvqserver");
  return *p;
}

plat::BoolParameter& pamAccountCheckParam() {
  static auto* p = new plat::BoolParameter("PamAccountCheck",
                                           plat::LocDesc("sysauth_param_pam_accountcheck"), true);
  return *p;
}

void UserPasswdCheck::setApplicationName(const char* name) {
  if (!(appName_ == name)) appName_ = plat::String(name);
}

// Returns the descriptor number, or -1 if any test fails. "7" can be accepted; "7x", "+7" and an
// empty value cannot.
int acceptCoprocessFd(const char* value) {
  if (!value || !*value) return -1;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(value, &end, 10);
  // strtol itself accepts a sign, and "-0" would pass the range test, hence the look at the first
  // character. The upper bound keeps the cast to int exact.
  if (errno || *end || fd < 0 || fd > 0x7fffffff || value[0] == '-' || value[0] == '+') return -1;
  int n = int(fd);
  // This also fails for a number that is not an open descriptor, and it keeps programs started
  // later from inheriting the channel.
  if (fcntl(n, F_SETFD, FD_CLOEXEC) != 0) return -1;
  // Anything else could be a file or pipe another process controls; only
  // root may answer password checks.
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (getsockopt(n, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
  len = sizeof domain;
  if (getsockopt(n, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return -1;
  struct ucred cred {};
  len = sizeof cred;
  // The kernel supplies these credentials, so the peer cannot simply claim to be root.
  if (getsockopt(n, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) return -1;
  return n;
}

// The choice is made at the first call and kept, including the answer that there is no channel. A
// process running as root does not use a coprocess.
io::MsgIpc* getRootHelperIpc() {
  static io::MsgIpc* channel = []() -> io::MsgIpc* {
    if (geteuid() == 0) return nullptr;
    if (coprocessFd < 0) {
      rootLog.info("No coprocess");
      return nullptr;
    }
    auto* ipc = new io::MsgIpc(nullptr, "root", true);
    auto* fdio = new io::FdIo(coprocessFd, true, false);
    fdio->setTimeout(kCheckTimeoutMs);
    ipc->ioAccept(fdio);
    rootLog.info("Coprocess on fd %d", coprocessFd);
    // The counters and the blocking mode apply only to the channel recorded here.
    rootChannel = ipc;
    return ipc;
  }();
  return channel;
}

// The checkers are static, so the returned pointer stays valid and is shared by all callers. The
// helper is looked for again at each call without a root channel, so the choice between helper and
// direct PAM can change.
UserPasswdCheck* getUserPasswdChecker() {
  UserPasswdCheck* chosen;
  if (io::MsgIpc* root = getRootHelperIpc()) {
    static UpcPamIpc viaRoot(root);
    chosen = &viaRoot;
  } else if (helperAvailable()) {
    static UpcPamViaHelper viaHelper;
    chosen = &viaHelper;
  } else {
    static UpcPamDirect direct;
    chosen = &direct;
  }
  applySettings(*chosen);
  return chosen;
}

// Null means that account checks are switched off, so callers must test for it.
UserPasswdCheck* getUserAccountChecker() {
  if (!pamAccountCheckParam()) return nullptr;
  UserPasswdCheck* chosen;
  if (io::MsgIpc* root = getRootHelperIpc()) {
    static UacPamIpc viaRoot(root);
    chosen = &viaRoot;
  } else if (helperAvailable()) {
    static UacPamViaHelper viaHelper;
    chosen = &viaHelper;
  } else {
    static UacPamDirect direct;
    chosen = &direct;
  }
  applySettings(*chosen);
  return chosen;
}

// A request named "X" is answered by a message named "XResult", and this object registers as the
// reader of that name.
UpcIpc::UpcIpc(io::MsgIpc* channel, const char* requestName)
    : channel_(channel),
      requestName_(requestName),
      resultName_(plat::String::format("%sResult", requestName)) {
  ipc = channel_;
  channel_->addReader(resultName_.c_str(), this);
}

UpcIpc::~UpcIpc() {
  // The channel holds a pointer to this object, which must be gone before the object is.
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void UpcIpc::writeRequestExtra(rdr::OutStream&) {}

// These fields go between the locale and the request number. Their order is part of the message
// format, so both ends have to change together.
void UpcPamIpc::writeRequestExtra(rdr::OutStream& out) {
  out.writeString8(appName_.c_str());
  out.writeU8(accountCheck_ ? 1 : 0);
}

void UacPamIpc::writeRequestExtra(rdr::OutStream& out) {
  out.writeString8(appName_.c_str());
}

// Returns false, with the status set to refused, if the name is too long to send. The tests come
// before writeMsg, so a failing one leaves no half-written message on the channel.
bool UpcIpc::writeRequest(const plat::String& user, const char* password) {
  status_ = 1;
  if (user.length() > kMaxCheckUserName) {
    checkLog.info("User name longer than %d bytes refused", kMaxCheckUserName);
    return false;
  }
  plat::MBuf<unsigned char> obf(0, true);
  plat::obfuscatePassword(obf, password);
  if (obf.length() > plat::kMaxObfuscatedPasswordLength)
    throw plat::Exception("writeObfPasswd: password too long");
  if (!ipc) throw plat::Exception("UpcIpc: channel closed");
  rdr::FramedOutStream& out = ipc->writeMsg(requestName_.c_str());
  out.writeString8(user.c_str());
  out.writeU16(uint16_t(obf.length()));
  out.writeBytes(obf.data(), obf.length());
  out.writeString8(loc::Localize::localeParam().c_str());
  writeRequestExtra(out);
  // The number is the last field and stays in nextId_, from where check and startRequest copy it
  // into their queue entry.
  out.writeU32(++nextId_);
  out.endMsg(true);
  return true;
}

RootChannelWatch::RootChannelWatch(io::MsgIpc* channel)
    : counted_(channel && channel == rootChannel) {
  if (!counted_) return;
  rootAsyncWaiting++;
  updateRootBlocking();
}

RootChannelWatch::~RootChannelWatch() {
  if (!counted_) return;
  rootAsyncWaiting--;
  updateRootBlocking();
}

// Scopes may nest: the channel can leave blocking mode only when the outermost one ends.
RootChannelSyncScope::RootChannelSyncScope() {
  rootSyncDepth++;
  updateRootBlocking();
}

RootChannelSyncScope::~RootChannelSyncScope() {
  rootSyncDepth--;
  updateRootBlocking();
}

// Sends the request and reads results until its own has come. With request 4 pending and this one
// numbered 5, result 4 goes to its callback and the loop goes on until result 5 sets
// syncAnswered_.
bool UpcIpc::check(plat::String& user, const char* password) {
  if (!writeRequest(user, password)) return false;
  waiting_.push_back({nullptr, false, nextId_});
  syncAnswered_ = false;
  // The channel may be in non-blocking mode for the loop, but the wait below needs reads that
  // block.
  RootChannelSyncScope scope;
  try {
    // Results of earlier requests that do not wait come first.
    while (!syncAnswered_) ipc->waitForMsg(resultName_.c_str());
  } catch (...) {
    waiting_.clear();
    throw;
  }
  return takeResult(user);
}

// False means nothing was sent and the callback will not be called. After true the callback is
// told when the result arrives, and it fetches the outcome with takeResult.
bool UpcIpc::startRequest(const plat::String& user, const char* password, ResultCallback* cb) {
  if (!writeRequest(user, password)) return false;
  waiting_.push_back({cb, true, nextId_});
  if (channel_ == rootChannel) {
    rootAsyncWaiting++;
    updateRootBlocking();
  }
  return true;
}

// The entry stays in the queue with its callback cleared, because the reply may still come. It has
// to be matched and counted off without reaching another waiter.
void UpcIpc::withdraw(ResultCallback* cb) {
  for (Waiter& w : waiting_)
    if (w.cb == cb) w.cb = nullptr;
}

void UpcIpc::deliver(ResultCallback* cb) {
  if (cb) cb->resultArrived(this);
}

// Gives the waiting callbacks an error result, status 4, which takeResult throws as an exception.
// Each entry leaves the queue before its callback runs, and the status is set anew each time since
// a callback may change it.
void UpcIpc::failWaiting(const char* why) {
  while (!waiting_.empty()) {
    Waiter w = waiting_.front();
    waiting_.pop_front();
    if (w.async && channel_ == rootChannel) rootAsyncWaiting--;
    status_ = 4;
    message_ = plat::String(why);
    type_ = plat::String("");
    if (w.async) deliver(w.cb);
  }
  updateRootBlocking();
}

void UpcIpc::ipcStateChanged(io::MsgIpc* m) {
  if (m && !m->isConnected()) failWaiting("Coprocess channel closed");
}

// Status 0 is a pass, 1 a refusal, 2 a missing PAM, 3 a request to close the connection and 4 any
// other error. An unknown status counts as a refusal. The name is replaced only on a pass.
bool UpcIpc::takeResult(plat::String& user) {
  switch (status_) {
    case 0:
      user = resultUser_;
      return true;
    case 1:
      return false;
    case 2:
      throw NotAvailable(message_.c_str());
    case 3:
      throw rfb::ConnClose(message_.c_str(), type_.c_str(), reason_);
    case 4: {
      plat::Exception e(message_.c_str());
      e.setType(type_.c_str());
      throw e;
    }
    default:
      return false;
  }
}

bool UpcIpc::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  // Fields are read into locals first, so that a message cut short and read
  // again starts from clean values.
  unsigned status = in.readU8();
  plat::String user, message, type;
  uint32_t reason = 0;
  if (status == 0) user = in.readString(kMaxResultText, true);
  if (status >= 2) message = in.readString(kMaxResultText, true);
  if (status >= 3) type = in.readString8(true);
  if (status == 3) reason = in.readU32();
  // The request number is optional. A reply without one goes to the oldest waiter.
  bool numbered = !in.atEnd();
  uint32_t id = numbered ? in.readU32() : 0;
  status_ = status;
  resultUser_ = std::move(user);
  message_ = std::move(message);
  type_ = std::move(type);
  reason_ = reason;
  auto it = waiting_.begin();
  if (numbered)
    it = std::find_if(waiting_.begin(), waiting_.end(),
                      [id](const Waiter& w) { return w.id == id; });
  // A result nobody in the queue asked for goes to the general callback, if one is set.
  if (it == waiting_.end()) {
    if (resultCallback_) resultCallback_->resultArrived(this);
    return true;
  }
  // Copied and erased before delivery, so the callback finds a queue without this entry and may
  // start another request.
  Waiter w = *it;
  waiting_.erase(it);
  if (!w.async) {
    syncAnswered_ = true;
    return true;
  }
  if (channel_ == rootChannel) {
    // Counted off before delivery, so that a request started by the callback is counted afresh.
    rootAsyncWaiting--;
    updateRootBlocking();
  }
  deliver(w.cb);
  return true;
}

// The callback object supplies the password to the PAM conversation. The name is read back only on
// success, as PAM modules can change it.
bool UpcPamDirect::check(plat::String& user, const char* password) {
  PamConversation conv(appName_.c_str(), user.c_str());
  PamSingleConversationCallback callback(password);
  bool ok = conv.authenticate(&callback, accountCheck_);
  if (ok) user = conv.getUser();
  return ok;
}

// There is no false result: a refusal can only show as an exception from checkAccount. The
// password is not used.
bool UacPamDirect::check(plat::String& user, const char*) {
  PamConversation conv(appName_.c_str(), user.c_str());
  conv.checkAccount();
  return true;
}

// Replaces the last part of the executable's path: /opt/app/server gives /opt/app/ktvqpamhelper.
// The result is a null string if the path is unknown or has no slash.
plat::String PamViaHelper::findHelper() {
  const char* exe = os::getExecutablePath();
  if (!exe) return plat::String();
  const char* slash = std::strrchr(exe, '/');
  if (!slash) return plat::String();
  plat::String path = plat::String::format("%.*s/%s", int(slash - exe), exe, kHelperName);
  return os::findExecutable(path.c_str(), false);
}

plat::String PamViaHelper::resolveHelper(const char* given) {
  plat::String path = given ? plat::String(given) : findHelper();
  if (path.isNull())
    throw plat::Exception(0, "%s does not exist or is not executable", kHelperName);
  // A helper started by root runs with root's rights, so a given path is checked just like a found
  // one.
  if (geteuid() == 0) plat::checkRootProgramTrusted(path.c_str());
  return path;
}

std::unique_ptr<os::LaunchProcess> PamViaHelper::prepareHelper(const char* path, bool account,
                                                               int detachLevel, int* parentFd) {
  return prepareHelper(path, account ? "-mode=Uac" : "-mode=Upc", detachLevel, parentFd);
}

// The helper gets the number of its socket end and the mode as arguments, for example "7" and
// "-mode=Upc". The caller receives the other end through parentFd and has to close it. Nothing is
// started until launch is called.
std::unique_ptr<os::LaunchProcess> PamViaHelper::prepareHelper(const char* path, const char* mode,
                                                               int detachLevel, int* parentFd) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw plat::SystemException("socketpair", errno);
  // The child's end keeps its number in the child; the password travels
  // only inside the request.
  os::LaunchParams params;
  params.dl = detachLevel;
  params.addArg(path);
  params.addArg(plat::String::format("%d", fds[1]).c_str());
  params.addArg(mode);
  auto launcher = std::make_unique<os::LaunchProcess>(params);
  // Both ends are created close-on-exec. Redirecting this one to its own number keeps it open in
  // the helper, while the parent's end does not get through.
  launcher->redirectFd(fds[1], fds[1]);
  *parentFd = fds[0];
  return launcher;
}

std::unique_ptr<UpcIpc> PamViaHelper::makeIpcCheck(bool account, io::MsgIpc* channel) {
  if (account) return std::make_unique<UacPamIpc>(channel);
  return std::make_unique<UpcPamIpc>(channel);
}

// Starts a helper for this single check and talks to it with the same messages as the root
// coprocess.
bool PamViaHelper::check(plat::String& user, const char* password) {
  plat::String path = resolveHelper(helperPath_.get());
  int parentFd = -1;
  // Made before the channel, so that the channel closes first and the
  // launcher then reaps a helper that has seen the end of its input.
  std::unique_ptr<os::LaunchProcess> launcher = prepareHelper(path.c_str(), account_, 0, &parentFd);
  auto* fdio = new io::FdIo(parentFd, true, false);
  fdio->setTimeout(kCheckTimeoutMs);
  io::MsgIpc channel(nullptr, "PamHelper", true);
  channel.ioAccept(fdio);
  try {
    launcher->launch();
    // Local to this block, so it removes itself as a reader while the channel still exists.
    std::unique_ptr<UpcIpc> ipcCheck = makeIpcCheck(account_, &channel);
    ipcCheck->setApplicationName(appName_.c_str());
    ipcCheck->setAccountCheck(accountCheck_);
    return ipcCheck->check(user, password);
  } catch (...) {
    // A helper that failed or stays silent is reaped in the background
    // rather than waited for here.
    launcher->setDetachLevel(1);
    throw;
  }
}

// A missing PAM is logged in detail but reported to the caller in general words. Other exceptions
// pass through unchanged.
bool UpcUnix::check(plat::String& user, const char* password) {
  upcLog.debug("trying PAM authentication");
  try {
    return getUserPasswdChecker()->check(user, password);
  } catch (const UserPasswdCheck::NotAvailable& e) {
    upcLog.error("PAM missing: %s", e.str());
    throw plat::Exception("No SystemAuth back-end compiled");
  }
}

}  // namespace sysauth
