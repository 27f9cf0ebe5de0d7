/*
 * Opens a regular file with the rights of a given uid and gid and returns its descriptor. A caller
 * that already has the uid opens the file directly. Root forks a child instead, which takes the
 * user's ids, opens the file and passes the descriptor back over a socket pair, while the parent
 * waits for a limited time and then reaps the child. Errors travel over the same socket as errno
 * values, and the parent turns them into one exception.
 */
#include "kqcore/base/kqutil/OpenAsUser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/Exception.h"

namespace kqutil {

namespace {

constexpr int kAnswerTimeoutMs = 10000;

// Only system calls: it also runs in the forked child.
int openRegular(const char* path, int* err) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat st;
  // Asking the descriptor and not the path gives the type of the very file that was opened, even
  // if the path is renamed meanwhile.
  if (fstat(fd, &st) != 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return -1;
  }
  // Non-blocking mode was wanted for the open alone; the caller gets a descriptor without it.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::vector<gid_t> userGroups(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups;
  try {
    os::UserInfo user;
    os::lookupUser(user, uid);
    os::UserGroups list(&user);
    list.load();
    groups = list.groups();
  } catch (const plat::Exception&) {
    // No account: the group of the process alone.
  }
  if (std::find(groups.begin(), groups.end(), gid) == groups.end()) groups.push_back(gid);
  return groups;
}

[[noreturn]] void childOpen(int sock, const char* path, uid_t uid, gid_t gid,
                            const std::vector<gid_t>& groups) {
  int err = 0;
  int fd = -1;
  // The uid must change last, because setting groups and gid needs the root rights that setresuid
  // gives up. Setting real, effective and saved ids together leaves no id to switch back to.
  if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    err = errno ? errno : EPERM;
  } else if (geteuid() != uid || getegid() != gid) {
    err = EPERM;
  } else {
    fd = openRegular(path, &err);
  }
  // The error number is sent on success too, as 0: a descriptor passed over a stream socket needs
  // at least one byte of ordinary data with it.
  struct iovec iov = {&err, sizeof err};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  _exit(0);
}

// The descriptor the child sent, or -1 with *err set. A child that does not
// answer in time (an open that hangs in a file system the user controls) is
// given up: ETIMEDOUT.
int receiveFd(int sock, int* err) {
  struct pollfd p = {sock, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, kAnswerTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) {
    *err = ready == 0 ? ETIMEDOUT : errno;
    return -1;
  }
  // EIO stands for a child that ended without an answer; recvmsg then returns 0 and leaves this
  // value alone.
  int childErr = EIO;
  struct iovec iov = {&childErr, sizeof childErr};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  int fd = -1;
  for (struct cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len >= CMSG_LEN(sizeof(int)))
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  if (n != ssize_t(sizeof childErr)) childErr = EIO;
  if (fd < 0) *err = childErr ? childErr : EIO;
  return fd;
}

}  // namespace

int openFileAsUser(const char* path, uid_t uid, gid_t gid) {
  if (!path) path = "";
  int err = 0;
  int fd = -1;
  if (geteuid() == uid) {
    fd = openRegular(path, &err);
  } else if (geteuid() != 0) {
    err = EPERM;
  } else {
    // Looked up before the fork, since a forked child of a threaded process must not allocate
    // memory or take locks.
    std::vector<gid_t> groups = userGroups(uid, gid);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw plat::SystemExceptionFmt("open(%s)", errno, path);
    pid_t pid = fork();
    if (pid == 0) {
      close(sv[0]);
      childOpen(sv[1], path, uid, gid, groups);
    }
    int forkErr = errno;
    // With the parent's copy closed, the death of the child shows as end of file on sv[0] instead
    // of using up the whole timeout.
    close(sv[1]);
    if (pid < 0) {
      err = forkErr;
    } else {
      fd = receiveFd(sv[0], &err);
      // A child still stuck in its open would otherwise hold up the waitpid below.
      if (fd < 0 && err == ETIMEDOUT) kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    close(sv[0]);
  }
  if (fd < 0) throw plat::SystemExceptionFmt("open(%s)", err, path);
  return fd;
}

}  // namespace kqutil
