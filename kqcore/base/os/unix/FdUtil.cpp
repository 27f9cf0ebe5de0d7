/*
 * Wraps descriptor operations so that close-on-exec is set along with the copy where the kernel
 * can do it, and by a separate fcntl where it can't. The try variants leave the reason in errno,
 * and the throwing ones turn it into an exception. The bulk closers work through close_range, then
 * /proc/self/fd, then plain counting, taking the next when one is unavailable.
 */
#include "kqcore/base/os/FdUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/Exception.h"

namespace os {

namespace {

// Only ever goes from false to true.
std::atomic<bool> noDupFdCloexec{false};

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

void closeByNumber(int from) {
  // sysconf gives -1 for an indeterminate limit, which becomes 1024; the upper bound keeps a huge
  // limit from costing millions of calls.
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 1024) max = 1024;
  if (max > 100000) max = 100000;
  for (long fd = from; fd <= max; fd++) close(int(fd));
}

}  // namespace

bool trySetInheritable(int fd, bool inheritable, bool closeOnFailure) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) {
    int wanted = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    if (wanted == flags || fcntl(fd, F_SETFD, wanted) == 0) return true;
  }
  if (closeOnFailure) {
    // close may change errno, and callers report the error that came from fcntl.
    int err = errno;
    close(fd);
    errno = err;
  }
  return false;
}

void setInheritable(int fd, bool inheritable, bool closeOnFailure) {
  if (!trySetInheritable(fd, inheritable, closeOnFailure))
    throw plat::SystemException("setInheritable", errno);
}

bool getInheritable(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) throw plat::SystemException("getInheritable", errno);
  return !(flags & FD_CLOEXEC);
}

void setBlocking(int fd, bool blocking) {
  io::setFdBlocking(fd, blocking);
}

int dupCloseOnExec(int fd) {
  if (!noDupFdCloexec.load(std::memory_order_relaxed)) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) return copy;
    int err = errno;
    if (err == EBADF) {
      copy = dup(fd);
      if (copy >= 0) {
        if (!trySetInheritable(copy, false, true))
          throw plat::SystemException("setInheritable", errno);
        noDupFdCloexec.store(true, std::memory_order_relaxed);
        return copy;
      }
      err = errno;
    }
    if (err != EINVAL) throw plat::SystemException("fcntl(F_DUPFD_CLOEXEC)", err);
    // EINVAL means the kernel doesn't know the command, so later calls go straight to dup.
    noDupFdCloexec.store(true, std::memory_order_relaxed);
  }
  int copy = dup(fd);
  if (copy < 0) throw plat::SystemException("dup", errno);
  if (!trySetInheritable(copy, false, true)) throw plat::SystemException("setInheritable", errno);
  return copy;
}

bool tryDup2CloseOnExec(int oldFd, int newFd) {
  // dup3 rejects equal numbers, while dup2 would succeed and leave the flag unset; refusing here
  // makes both paths agree.
  if (oldFd == newFd) {
    errno = EINVAL;
    return false;
  }
  if (syscall(SYS_dup3, oldFd, newFd, O_CLOEXEC) >= 0) return true;
  if (errno != ENOSYS) return false;
  if (dup2(oldFd, newFd) < 0) return false;
  return trySetInheritable(newFd, false, true);
}

void dup2CloseOnExec(int oldFd, int newFd) {
  if (!tryDup2CloseOnExec(oldFd, newFd)) throw plat::SystemException("dup2", errno);
}

int closeFd(int fd) {
  return close(fd);
}

void closeFdsFrom(int lowest) {
  if (lowest < 0) lowest = 0;
  // close_range needs no memory, which matters in a child of a threaded
  // parent; older kernels fall back to the listing.
  if (close_range(unsigned(lowest), ~0U, 0) == 0) return;
  // Closing one descriptor first leaves a free slot for opendir even when the table is full.
  close(lowest);
  int from = lowest > 0 ? lowest : 1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) {
    closeByNumber(from);
    return;
  }
  int own = dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir);
    if (!e) {
      if (errno != 0) {
        closedir(dir);
        closeByNumber(from);
        return;
      }
      break;
    }
    if (!allDigits(e->d_name)) continue;
    long fd = strtol(e->d_name, nullptr, 10);
    // The listing's own descriptor must survive until closedir, or readdir would fail midway.
    if (fd >= from && fd != own) close(int(fd));
  }
  closedir(dir);
}

void closeFdsExcept(int lowest, const std::set<int>& keep) {
  int next = lowest;
  // Relies on the set's ascending order. With lowest 3 and keep {1, 5, 7}, 1 is skipped, 3, 4 and
  // 6 are closed, and closeFdsFrom starts at 8.
  for (int k : keep) {
    if (k < next) continue;
    for (; next < k; next++) close(next);
    next = k + 1;
  }
  closeFdsFrom(next);
}

void ensureStdFds() {
  int spare = -1;
  for (int fd = 0; fd <= 2; fd++) {
    struct stat st;
    if (fstat(fd, &st) == 0 || errno != EBADF) continue;
    if (spare < 0) {
      spare = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (spare < 0) return;
    }
    // open takes the lowest free number, so it may fill the gap itself and then just needs
    // close-on-exec cleared. A further gap gets a dup2 copy, which doesn't inherit that flag.
    if (spare == fd)
      trySetInheritable(fd, true);
    else
      dup2(spare, fd);
  }
  if (spare >= 3) close(spare);
}

}  // namespace os
