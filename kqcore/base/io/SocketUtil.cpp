/*
 * Process-wide socket setup and thin wrappers over fcntl and socketpair. The setup runs once
 * behind a std::once_flag and logs its failures, while the wrappers throw theirs. savedFileLimit
 * runs the setup itself, so callers need no particular order.
 */
#include "kqcore/base/io/SocketUtil.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc socketUtilLog("SocketUtil");

constexpr rlim_t kSelectLimit = 1024;

struct rlimit savedLimit;
bool haveSavedLimit = false;

void logSysError(const char* what, int err) {
  plat::SystemException e(what, err);
  socketUtilLog.error("%s", e.str());
}

void initOnce() {
  struct sigaction old;
  // Only the default action is replaced; a handler the program installed earlier stays in place.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
      !(old.sa_flags & SA_SIGINFO)) {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
  }
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logSysError("getrlimit(RLIMIT_NOFILE)", errno);
    return;
  }
  // Copied before the soft limit is lowered, so the saved values are the original ones.
  savedLimit = lim;
  haveSavedLimit = true;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > kSelectLimit) {
    // The hard limit is left alone, so the soft one can be raised again later.
    lim.rlim_cur = kSelectLimit;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) logSysError("setrlimit(RLIMIT_NOFILE)", errno);
  }
}

std::once_flag initFlag;

}  // namespace

void initSocketUtil() {
  std::call_once(initFlag, initOnce);
}

bool savedFileLimit(struct rlimit* out) {
  initSocketUtil();
  if (!haveSavedLimit) return false;
  *out = savedLimit;
  return true;
}

void setFdBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) throw plat::SystemException("setBlocking", errno);
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // Skips the second system call when the mode is already right.
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0)
    throw plat::SystemException("setBlocking", errno);
}

void makeSocketPair(int type, int fds[2]) {
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0)
    throw plat::SystemException("socketpair", errno);
}

}  // namespace io
