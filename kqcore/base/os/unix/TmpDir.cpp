/*
 * Builds per-user names under /tmp and makes a directory that only its owner may use.
 * getUserTmpDir writes the name and, without a suffix, hands it to makePrivateDir, which creates
 * the directory or accepts an existing one of the right kind, owner and mode, and throws
 * otherwise.
 */
#include "kqcore/base/os/TmpDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/ProcessIdentity.h"

namespace os {

namespace {

[[noreturn]] void unsafe(const char* path, const char* reason) {
  throw plat::ExceptionFmt("Unsafe directory %s: %s", path, reason);
}

// Sets the mode of the directory just made, through a descriptor so that a
// swapped-in link is not followed.
void fixFreshMode(const char* path, const struct stat& made) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw plat::SystemExceptionFmt("mkDir(%s)", errno, path);
  struct stat st;
  // Device and inode together identify the directory that lstat saw, so another one now at the
  // same path keeps its mode.
  bool same = fstat(fd, &st) == 0 && st.st_dev == made.st_dev && st.st_ino == made.st_ino;
  int err = 0;
  if (same && fchmod(fd, 0700) != 0) err = errno;
  close(fd);
  if (!same) unsafe(path, "replaced while being made");
  if (err) throw plat::SystemExceptionFmt("mkDir(%s)", err, path);
}

}  // namespace

const char* getTmpBase() {
  return "/tmp";
}

void makePrivateDir(const char* path) {
  bool made = mkdir(path, 0700) == 0;
  if (!made && errno != EEXIST) throw plat::SystemExceptionFmt("mkDir(%s)", errno, path);
  struct stat st;
  // lstat reports a link itself rather than its target, which the link test below relies on.
  if (lstat(path, &st) != 0) throw plat::SystemExceptionFmt("mkDir(%s)", errno, path);
  if (S_ISLNK(st.st_mode)) unsafe(path, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) unsafe(path, "it is not a directory");
  if (st.st_uid != geteuid())
    throw plat::ExceptionFmt("Unsafe directory %s: owned by uid %u, not %u", path,
                             unsigned(st.st_uid), unsigned(geteuid()));
  // The mask takes in the setuid, setgid and sticky bits, so 01700 does not pass. A umask of 0200
  // turns a new directory into 0500, which fixFreshMode corrects; an existing directory is refused
  // instead.
  if ((st.st_mode & 07777) == 0700) return;
  if (!made)
    throw plat::ExceptionFmt("Unsafe directory %s: mode %04o, not 0700", path,
                             unsigned(st.st_mode & 07777));
  fixFreshMode(path, st);
}

void getUserTmpDir(plat::DString& out, const char* suffix) {
  const char* comp = AppInfo::getPathComp(true);
  plat::String fallback;
  if (!*comp) {
    fallback = plat::ProcessIdentity::pathComp();
    comp = fallback.c_str();
  }
  out.clear();
  // A suffixed name is only built; nothing is created or checked for it.
  if (suffix && *suffix) {
    out.appendf("%s/.%s-%s", getTmpBase(), comp, suffix);
    return;
  }
  out.appendf("%s/.%s-%u", getTmpBase(), comp, unsigned(geteuid()));
  makePrivateDir(out.c_str());
}

}  // namespace os
