/*
 * Lets a root process reach a user's sound server files with that user's file access.
 * PulseFsIdentity switches the thread's file-system ids for a scope; PulseCookieCopy and
 * checkPulseSocket use it and throw a PulseException naming the path and the reason when a check
 * fails.
 */
#include "kqcore/libs/aud/unix/PulseUserAccess.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kqcore/base/os/User.h"
#include "kqcore/libs/aud/unix/PulseException.h"

namespace aud {

namespace {

constexpr off_t kCookieMax = 4096;

[[noreturn]] void refuseCookie(const char* path, const char* why) {
  throw PulseException(0, "PulseAudio cookie %s refused: %s", path, why);
}

[[noreturn]] void refuseSocket(const char* path, const char* why) {
  throw PulseException(0, "PulseAudio socket %s refused: %s", path, why);
}

}  // namespace

bool actsForOwner(const PulseOwner& owner) {
  return geteuid() == 0 && owner.uid != 0;
}

PulseOwner pulseOwnerOf(uid_t uid) {
  os::UserInfo info;
  try {
    os::lookupUser(info, uid);
  } catch (const plat::Exception&) {
    // An unknown account is no failure: kNoGid makes PulseFsIdentity leave the group id alone.
    return {uid, kNoGid};
  }
  return {uid, info.pw.pw_gid};
}

PulseFsIdentity::PulseFsIdentity(const PulseOwner& owner) : gid_(owner.gid) {
  if (!actsForOwner(owner)) return;
  if (gid_ != kNoGid) setfsgid(gid_);
  setfsuid(owner.uid);
  switched_ = true;
}

PulseFsIdentity::~PulseFsIdentity() {
  if (!switched_) return;
  // Zero is the right value to return to, because switched_ is set only when the effective uid was
  // 0.
  setfsuid(0);
  if (gid_ != kNoGid) setfsgid(0);
}

PulseCookieCopy::PulseCookieCopy(const char* path, const PulseOwner& owner) {
  if (!path) refuseCookie("(none)", "no path");
  int in;
  {
    // Only the open needs the user's identity. O_NOFOLLOW refuses a link as the last component,
    // and O_NONBLOCK keeps a FIFO from blocking before its type is checked.
    PulseFsIdentity as(owner);
    in = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (in < 0) refuseCookie(path, strerror(errno));
  char data[kCookieMax];
  ssize_t n = -1;
  struct stat st {};
  const char* why = nullptr;
  // The checks use the open descriptor, so the file examined is the file read. 4096 bytes pass,
  // 4097 are "too long".
  if (fstat(in, &st) != 0)
    why = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_uid != owner.uid)
    why = "not the desktop user's file";
  else if (st.st_size > kCookieMax)
    why = "too long";
  else if ((n = read(in, data, sizeof data)) < 0)
    why = strerror(errno);
  close(in);
  if (why) {
    explicit_bzero(data, sizeof data);
    refuseCookie(path, why);
  }
  fd_ = memfd_create("pulse-cookie", MFD_CLOEXEC);
  bool written = fd_ >= 0 && write(fd_, data, size_t(n)) == n;
  explicit_bzero(data, sizeof data);
  if (!written) {
    // Saved first, since close can change errno.
    int err = errno;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    refuseCookie(path, strerror(err));
  }
  // Opening this name starts at offset 0, though fd_ is at the end after the write. It works only
  // in this process and while the object lives.
  snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
}

PulseCookieCopy::~PulseCookieCopy() {
  if (fd_ >= 0) close(fd_);
}

void checkPulseSocket(const char* path, const PulseOwner& owner) {
  if (!path || path[0] != '/') refuseSocket(path ? path : "(none)", "not an absolute path");
  std::string dir = path;
  size_t slash = dir.rfind('/');
  // "/run/pulse/native" gives "/run/pulse"; for "/native" the slash is at 0, and keeping one
  // character leaves "/".
  dir.resize(slash ? slash : 1);
  struct stat st {};
  PulseFsIdentity as(owner);
  // lstat does not follow a link, so a directory reached through one fails the next check.
  if (lstat(dir.c_str(), &st) != 0) refuseSocket(path, strerror(errno));
  if (!S_ISDIR(st.st_mode)) refuseSocket(path, "its directory is not a directory");
  if (st.st_uid != owner.uid) refuseSocket(path, "its directory is not the desktop user's");
  if (lstat(path, &st) != 0) refuseSocket(path, strerror(errno));
  if (!S_ISSOCK(st.st_mode)) refuseSocket(path, "not a socket");
}

}  // namespace aud
