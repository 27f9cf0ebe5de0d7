#include "tools/refviewer/FtTargetDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace refviewer {

namespace {

std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t slash = name.find('/', from);
    parts.push_back(name.substr(from, slash == std::string::npos ? slash : slash - from));
    if (slash == std::string::npos) return parts;
    from = slash + 1;
  }
}

[[noreturn]] void fail(const std::string& name, const std::string& what, int err) {
  throw std::runtime_error(name + ": " + what + ": " + strerror(err));
}

// The folder `part` inside dirFd, made when missing; a link or another kind
// of file there is refused.
int enterFolder(int dirFd, const std::string& part, unsigned mode, const std::string& name) {
  int fd = ::openat(dirFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Writable by us whatever the source says, or nothing could go inside.
    if (::mkdirat(dirFd, part.c_str(), (mode & 0777) | 0700) != 0 && errno != EEXIST)
      fail(name, "cannot make folder " + part, errno);
    fd = ::openat(dirFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) fail(name, part + " is not a folder", err);
    fail(name, "cannot open folder " + part, err);
  }
  return fd;
}

}  // namespace

FtTargetFile::FtTargetFile(int dirFd, int fd, std::string base)
    : dirFd(dirFd), fd(fd), base(std::move(base)) {}

FtTargetFile::~FtTargetFile() {
  discard();
}

FtTargetFile::FtTargetFile(FtTargetFile&& o) noexcept
    : dirFd(std::exchange(o.dirFd, -1)), fd(std::exchange(o.fd, -1)), base(std::move(o.base)) {}

FtTargetFile& FtTargetFile::operator=(FtTargetFile&& o) noexcept {
  if (this != &o) {
    discard();
    dirFd = std::exchange(o.dirFd, -1);
    fd = std::exchange(o.fd, -1);
    base = std::move(o.base);
  }
  return *this;
}

void FtTargetFile::write(const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(base, "write", n < 0 ? errno : ENOSPC);
    data += n;
    len -= size_t(n);
  }
}

void FtTargetFile::keep(unsigned mode) {
  // Permission bits only: a peer does not get to make set-id files here.
  int rc = ::fchmod(fd, mode & 0777);
  int err = errno;
  int closed = ::close(fd);
  fd = -1;
  ::close(dirFd);
  dirFd = -1;
  if (rc != 0) fail(base, "chmod", err);
  if (closed != 0) fail(base, "close", errno);
}

void FtTargetFile::discard() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
    ::unlinkat(dirFd, base.c_str(), 0);
  }
  if (dirFd >= 0) ::close(dirFd);
  dirFd = -1;
}

FtTargetDir::FtTargetDir(const std::string& dir) {
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The folder the user names is the user's own choice (links in it are
    // fine, unlike in names from the peer): made as mkdir -p makes it.
    makeFolders(dir);
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) throw std::runtime_error("cannot open folder " + dir + ": " + strerror(errno));
}

void FtTargetDir::makeFolders(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot make folder " + prefix + ": " + strerror(errno));
    if (slash == std::string::npos) return;
  }
}

FtTargetDir::~FtTargetDir() {
  ::close(fd);
}

bool FtTargetDir::isSafeName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  for (const std::string& part : components(name))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

int FtTargetDir::openParent(const std::string& name, std::string* base) {
  if (!isSafeName(name)) throw std::runtime_error("unsafe name \"" + name + "\" refused");
  std::vector<std::string> parts = components(name);
  *base = parts.back();
  parts.pop_back();
  int at = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (at < 0) fail(name, "dup", errno);
  for (const std::string& part : parts) {
    int next;
    try {
      next = enterFolder(at, part, 0755, name);
    } catch (...) {
      ::close(at);
      throw;
    }
    ::close(at);
    at = next;
  }
  return at;
}

void FtTargetDir::makeFolder(const std::string& name, unsigned mode) {
  std::string base;
  int parent = openParent(name, &base);
  int folder = -1;
  try {
    folder = enterFolder(parent, base, mode, name);
  } catch (...) {
    ::close(parent);
    throw;
  }
  ::close(folder);
  ::close(parent);
}

FtTargetFile FtTargetDir::createFile(const std::string& name) {
  std::string base;
  int parent = openParent(name, &base);
  int file =
      ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) {
    int err = errno;
    ::close(parent);
    fail(name, "cannot create", err);
  }
  return FtTargetFile(parent, file, base);
}

}  // namespace refviewer
