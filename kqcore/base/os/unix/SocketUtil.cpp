/*
 * Creates, connects, accepts and tunes sockets and pipes whose descriptors are not passed on to
 * programs started later. Creation first asks the kernel to set close-on-exec in the same step; if
 * the kernel does not know that, a process-wide flag remembers it and later calls set it
 * separately. Some failures throw, while others come back as -1 or false or are merely logged, so
 * callers have to know which applies. DSCP marking is left to the io layer, and stream sockets get
 * it here when accepted, not when connected.
 */
#include "kqcore/base/os/SocketUtil.h"

#include "kqcore/base/io/TcpSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/os/FdUtil.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace os {

namespace {

// The io library owns the one source named "SocketUtil"; these functions log
// on it. It is looked up at each use, since it may not be constructed yet
// while static initialisers run.
void logSock(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logSock(int level, const char* format, ...) {
  plat::LogSrc* src = plat::LogSrc::find("SocketUtil");
  if (!src || !src->enabled(level)) return;
  va_list args;
  va_start(args, format);
  src->vlog(level, format, args);
  va_end(args);
}

// Process-wide facts about the kernel; each only goes from false to true.
std::atomic<bool> noSockCloexec{false};
std::atomic<bool> noAccept4{false};
std::atomic<bool> noPipe2{false};

void logSystemError(int level, const char* what, int err) {
  logSock(level, "%s", plat::SystemException(what, err).str());
}

bool isCloexecUnsupported(int err) {
  return err == EPROTONOSUPPORT || err == EINVAL;
}

// The error is passed in by value, so close() cannot spoil it before it is thrown.
[[noreturn]] void closeAndThrow(int fd, const char* what, int err) {
  close(fd);
  throw plat::SystemException(what, err);
}

void setIntOption(int fd, int level, int option, int value, const char* what) {
  if (setsockopt(fd, level, option, &value, sizeof value) != 0) closeAndThrow(fd, what, errno);
}

}  // namespace

void initSocketUtil() {
  io::initSocketUtil();
}

// Returns -1 on failure instead of throwing.
int createSocket(int family, int type, int protocol) {
  initSocketUtil();
  // Relaxed order is enough: the flag guards no other data, and a stale false costs just one more
  // refused attempt.
  bool plain = noSockCloexec.load(std::memory_order_relaxed);
  // Set in the same step, close-on-exec leaves no moment in which another thread's fork and exec
  // could pass the descriptor on.
  int fd = socket(family, plain ? type : type | SOCK_CLOEXEC, protocol);
  if (fd < 0 && !plain && isCloexecUnsupported(errno)) {
    noSockCloexec.store(true, std::memory_order_relaxed);
    plain = true;
    fd = socket(family, type, protocol);
  }
  if (fd >= 0 && plain && !trySetInheritable(fd, false, true)) return -1;
  return fd;
}

int createBoundSocket(const sockaddr* addr, socklen_t len, int type, bool reusePort) {
  int fd = createSocket(addr->sa_family, type, 0);
  if (fd < 0) throw plat::SystemException("socket", errno);
  // Lets a server bind its port again while old connections still linger in TIME_WAIT.
  if (type == SOCK_STREAM) setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt");
  if (reusePort) setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt");
  if (addr->sa_family == AF_INET6) {
    int one = 1;
    // Keeps the IPv6 socket off the IPv4 side of the port, so that an IPv4 socket can be bound
    // there too. A failure is logged and the socket is still used.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      logSystemError(plat::LogSrc::kDebug, "setsockopt(IPV6_V6ONLY)", errno);
  }
  if (bind(fd, addr, len) != 0) closeAndThrow(fd, "bind", errno);
  if (type == SOCK_DGRAM) applyDscp(fd);
  return fd;
}

int createConnectedSocket(const sockaddr* addr, socklen_t len, int type, bool blocking) {
  int fd = createSocket(addr->sa_family, type, 0);
  if (fd < 0) throw plat::SystemException("socket", errno);
  try {
    // Must precede connecting, so that connect() returns at once. The socket may then come back
    // still connecting, since connectSocket() lets EINPROGRESS pass.
    if (!blocking) setBlocking(fd, false);
    connectSocket(fd, addr, len, type);
  } catch (...) {
    close(fd);
    throw;
  }
  return fd;
}

void connectSocket(int fd, const sockaddr* addr, socklen_t len, int type) {
  int r;
  do {
    r = connect(fd, addr, len);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EINPROGRESS) throw plat::SystemException("connect", errno);
  // Stream sockets are left out here; the caller has to mark those itself.
  if (type != SOCK_STREAM) applyDscp(fd);
}

// Returns -1 when there is no connection to take just now; other errors throw.
int acceptSocket(int listenFd) {
  int fd = -1;
  bool viaAccept4 = !noAccept4.load(std::memory_order_relaxed);
  if (viaAccept4) {
    do {
      fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // The kernel lacks accept4: remember that for the whole process and use plain accept() below.
    if (fd < 0 && errno == ENOSYS) {
      noAccept4.store(true, std::memory_order_relaxed);
      viaAccept4 = false;
    }
  }
  if (!viaAccept4) {
    unsigned char buf[128];
    socklen_t len = sizeof buf;
    do {
      fd = accept(listenFd, reinterpret_cast<sockaddr*>(buf), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && !trySetInheritable(fd, false, true))
      throw plat::SystemException("setInheritable", errno);
  }
  if (fd < 0) {
    // Nothing waiting, a peer that has already gone, or a connection refused by a firewall rule
    // says nothing against the listener, so the caller can simply go on listening.
    if (errno == EPERM || errno == EAGAIN || errno == ECONNABORTED) return -1;
    throw plat::SystemException("accept", errno);
  }
  applyDscp(fd);
  return fd;
}

// Grows a buffer but never shrinks it, and returns the size in force afterwards.
int adjustSocketBuffer(int fd, int wanted, int option, const char* optionName) {
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, option, &current, &len) != 0)
    throw plat::SystemExceptionFmt("getsockopt(%s)", errno, optionName);
  // Already large enough, or a size that makes no sense to compare with; either way nothing is
  // changed.
  if (current >= wanted || current < 1) return current;
  for (;;) {
    if (setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) == 0) {
      // Read back, because the kernel need not take the value as given: Linux doubles it and caps
      // it at a system limit.
      len = sizeof current;
      if (getsockopt(fd, SOL_SOCKET, option, &current, &len) != 0)
        throw plat::SystemExceptionFmt("getsockopt(%s)", errno, optionName);
      return current;
    }
    if (errno != ENOMEM && errno != ENOBUFS)
      throw plat::SystemExceptionFmt("setsockopt(%s)", errno, optionName);
    // When memory is short, tries again with about a fifth less, until the size is no longer above
    // the current one. The division drops the remainder: 1000 goes to 800, 640, 512 and then 408.
    wanted = (wanted / 5) * 4;
    if (wanted <= current) return current;
  }
}

void setRecvBufferSize(int fd, int wanted) {
  int size = adjustSocketBuffer(fd, wanted, SO_RCVBUF, "SO_RCVBUF");
  logSock(plat::LogSrc::kDebug, "Using receive buffer size of %d KiB", size / 1024);
}

void setSendBufferSize(int fd, int wanted) {
  int size = adjustSocketBuffer(fd, wanted, SO_SNDBUF, "SO_SNDBUF");
  logSock(plat::LogSrc::kDebug, "Using send buffer size of %d KiB", size / 1024);
}

// One process-wide DSCP value, kept by the io layer so that sockets made by
// either layer carry the same marking.
void setDscp(int value) {
  io::setDscpValue(value);
}
int getDscp() {
  return io::dscpValue();
}

void applyDscp(int fd) {
  io::applyDscpIfValid(fd);
}

void applyDscpIfValid(int fd) {
  io::applyDscpIfValid(fd);
}

bool setPmtuDiscovery(int fd, int family, bool on) {
  bool v6 = family == AF_INET6;
  int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int option = v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  // Linux gives the IPv6 constants the same values as these IPv4 ones, so one set serves both
  // families.
  int value = on ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;
  int r = setsockopt(fd, level, option, &value, sizeof value);
  if (r != 0 && on) {
    // If the probe mode is refused, falls back to the older mode that also sets the don't-fragment
    // bit.
    value = IP_PMTUDISC_DO;
    r = setsockopt(fd, level, option, &value, sizeof value);
  }
  if (r == 0) return true;
  int err = errno;
  const char* what = v6 ? (on ? "IPV6_PMTUDISC_DO" : "IPV6_PMTUDISC_DONT")
                        : (on ? "IP_PMTUDISC_DO" : "IP_PMTUDISC_DONT");
  logSock(plat::LogSrc::kDebug,
          v6 ? "setsockopt(IPV6_MTU_DISCOVER,%s): %s" : "setsockopt(IP_MTU_DISCOVER,%s): %s", what,
          strerror(err));
  // A failure is logged in both cases, but only for IPv4 does the caller see false.
  return v6;
}

void createSocketPair(int fds[2]) {
  initSocketUtil();
  if (!noSockCloexec.load(std::memory_order_relaxed)) {
    try {
      io::makeSocketPair(SOCK_STREAM, fds);
      return;
    } catch (plat::SystemException& e) {
      // Just a refused flag leads to the plain call below; any other error goes to the caller.
      // createSocket() shares the flag, so it skips the attempt as well from then on.
      if (!isCloexecUnsupported(e.getErrno())) throw;
      noSockCloexec.store(true, std::memory_order_relaxed);
    }
  }
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    throw plat::SystemException("socketpair", errno);
  if (!trySetInheritable(fds[0], false) || !trySetInheritable(fds[1], false)) {
    // Saved because the two close() calls may change errno.
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    throw plat::SystemException("setInheritable", err);
  }
}

void createPipe(int fds[2]) {
  if (!noPipe2.load(std::memory_order_relaxed)) {
    if (pipe2(fds, O_CLOEXEC) == 0) return;
    // Any error but a missing system call is final, such as having no descriptors left.
    if (errno != ENOSYS) throw plat::SystemException("pipe2", errno);
    noPipe2.store(true, std::memory_order_relaxed);
  }
  if (pipe(fds) != 0) throw plat::SystemException("pipe", errno);
  if (!trySetInheritable(fds[0], false) || !trySetInheritable(fds[1], false)) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    throw plat::SystemException("setInheritable", err);
  }
}

void restoreChildLimits(bool restoreFdLimit) {
  // An ignored signal stays ignored across exec, so the default has to be put back before another
  // program starts.
  signal(SIGPIPE, SIG_DFL);
  struct rlimit saved;
  if (!restoreFdLimit || !io::savedFileLimit(&saved)) return;
  struct rlimit now;
  if (getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  // Changes just the soft limit; the hard limit is written back as it stands.
  now.rlim_cur = saved.rlim_cur;
  setrlimit(RLIMIT_NOFILE, &now);
}

bool isSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Returns -1 for a descriptor that is not a socket.
int getSocketType(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || len != sizeof type) return -1;
  return type;
}

int getSocketFamily(int fd) {
  // Room for the family is enough: getsockname() cuts a longer address to fit the buffer.
  unsigned char buf[16];
  socklen_t len = sizeof buf;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(buf), &len) != 0) return -1;
  // With no address returned there is no family to read, and the socket is taken to be a Unix one.
  if (len == 0) return AF_UNIX;
  return reinterpret_cast<sockaddr*>(buf)->sa_family;
}

}  // namespace os
