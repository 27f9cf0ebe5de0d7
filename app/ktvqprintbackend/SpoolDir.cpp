/*
 * Makes or opens a spool root and a directory for one uid beneath it, and goes on only if type,
 * owner and mode are as required. Each directory is opened first and checked through its
 * descriptor, so the one checked is the one used. Files are later created and removed relative to
 * the uid directory's descriptor, so replacing a directory in the path does not redirect them.
 */
#include "app/ktvqprintbackend/SpoolDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kqcore/base/plat/Exception.h"
#include "libs/print/DeviceUri.h"

namespace backend {

namespace {

[[noreturn]] void unsafe(const std::string& path, const char* why) {
  throw plat::ExceptionFmt("Unsafe spool directory %s: %s", path.c_str(), why);
}

// Opens a directory entry without following a link at its last component.
int openDirAt(int at, const char* name, const std::string& path) {
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ELOOP || errno == ENOTDIR) unsafe(path, "not a directory");
  throw plat::SystemExceptionFmt("open(%s)", errno, path.c_str());
}

void check(int fd, const std::string& path, uid_t owner, bool exactlyPrivate) {
  struct stat st;
  if (fstat(fd, &st) != 0) throw plat::SystemExceptionFmt("fstat(%s)", errno, path.c_str());
  if (!S_ISDIR(st.st_mode)) unsafe(path, "not a directory");
  if (st.st_uid != owner) unsafe(path, "wrong owner");
  // The private directory must be 0700 exactly, special bits included; otherwise only write
  // permission for group or others is refused, so 0755 passes and 0775 does not.
  if (exactlyPrivate ? (st.st_mode & 07777) != 0700 : (st.st_mode & 022) != 0)
    unsafe(path, "wrong mode");
}

}  // namespace

SpoolDir::SpoolDir(const std::string& root, uid_t uid) : path_(print::spoolDirFor(root, uid)) {
  if (root.empty() || root[0] != '/') unsafe(root, "not an absolute path");
  bool madeRoot = mkdir(root.c_str(), 0755) == 0;
  if (!madeRoot && errno != EEXIST)
    throw plat::SystemExceptionFmt("mkdir(%s)", errno, root.c_str());
  int rootFd = openDirAt(AT_FDCWD, root.c_str(), root);
  try {
    // The umask may have taken bits from mkdir's mode: 077 would leave 0700, which other users
    // could not enter.
    if (madeRoot && fchmod(rootFd, 0755) != 0)
      throw plat::SystemExceptionFmt("chmod(%s)", errno, root.c_str());
    // The root must belong to uid 0, whichever uid the job is for.
    check(rootFd, root, 0, false);
    std::string name = std::to_string(uid);
    bool made = mkdirat(rootFd, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) throw plat::SystemExceptionFmt("mkdir(%s)", errno, path_.c_str());
    fd_ = openDirAt(rootFd, name.c_str(), path_);
    // Only a directory made just now is handed over; an existing one must
    // already be right.
    if (made && (fchown(fd_, uid, gid_t(-1)) != 0 || fchmod(fd_, 0700) != 0))
      throw plat::SystemExceptionFmt("chown(%s)", errno, path_.c_str());
    check(fd_, path_, uid, true);
  } catch (...) {
    // A throwing constructor gets no destructor call, so both descriptors are closed here.
    close(rootFd);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    throw;
  }
  close(rootFd);
}

SpoolDir::~SpoolDir() {
  if (fd_ >= 0) close(fd_);
}

int SpoolDir::create(const std::string& name, mode_t mode) const {
  // O_EXCL makes an existing name fail, even a link; the file starts as 0600 and gets its final
  // mode through fchmod, which ignores the umask.
  int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw plat::SystemExceptionFmt("create(%s/%s)", errno, path_.c_str(), name.c_str());
  if (fchmod(fd, mode) != 0) {
    // Saved because close and remove may overwrite errno before it is reported.
    int err = errno;
    close(fd);
    remove(name);
    throw plat::SystemExceptionFmt("chmod(%s/%s)", err, path_.c_str(), name.c_str());
  }
  return fd;
}

void SpoolDir::remove(const std::string& name) const noexcept {
  unlinkat(fd_, name.c_str(), 0);
}

}  // namespace backend
