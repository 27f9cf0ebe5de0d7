/*
 * Creates new files and walks folders relative to a directory descriptor, one path component at a
 * time. A relative name is checked and split first; each folder on the way is then opened, or made
 * and opened, from the descriptor of the one before, and the last component goes back to the
 * caller. FileDescriptor owns one descriptor, with -1 for none, and turns failed opens and writes
 * into exceptions.
 */
#include "libs/ft/FileDescriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/ft/FileMetadata.h"

namespace ft {

namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;

std::vector<std::string> components(const char* relPath) {
  checkRelativePath(relPath);
  std::vector<std::string> parts;
  const char* p = relPath;
  for (;;) {
    const char* slash = strchr(p, '/');
    parts.emplace_back(p, slash ? size_t(slash - p) : strlen(p));
    if (!slash) break;
    p = slash + 1;
  }
  return parts;
}

// The folder `name` below dirFd, made with `mode` when missing; a link or a
// file there is refused.
int openFolder(int dirFd, const std::string& name, mode_t mode) {
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is no failure here: the folder may have been made by someone else since the first
    // openat. The second openat still decides, with the same flags against links and files.
    if (mkdirat(dirFd, name.c_str(), mode) < 0 && errno != EEXIST)
      throw plat::SystemExceptionFmt("mkdirat(%s)", errno, name.c_str());
    fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) throw plat::SystemExceptionFmt("openat(%s)", errno, name.c_str());
  return fd;
}

}  // namespace

void checkRelativePath(const char* relPath) {
  if (!relPath || !*relPath) throw plat::Exception("Empty file name");
  if (relPath[0] == '/') throw plat::ExceptionFmt("Absolute file name refused: %s", relPath);
  const char* p = relPath;
  for (;;) {
    const char* slash = strchr(p, '/');
    size_t len = slash ? size_t(slash - p) : strlen(p);
    // An empty component also covers a doubled or a trailing slash, as in "a//b" and "a/".
    if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
      throw plat::ExceptionFmt("File name refused: %s", relPath);
    if (!slash) break;
    p = slash + 1;
  }
}

int openParentAt(int dirFd, const char* relPath, plat::String* leaf) {
  std::vector<std::string> parts = components(relPath);
  int fd = dup(dirFd);
  if (fd < 0) throw plat::SystemException("dup", errno);
  // For "a/b/c.txt" this opens a, then b inside it, and leaves c.txt as the leaf. A bare "c.txt"
  // skips the loop and returns the duplicate of dirFd, so the caller closes the result either way.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    // Closes the previous folder once the next one is open, and also when openFolder throws.
    FileDescriptor parent(fd);
    fd = openFolder(parent.get(), parts[i], 0755);
  }
  *leaf = plat::String(parts.back().c_str());
  return fd;
}

void makeFolderAt(int dirFd, const char* relPath, const FileMetadata& entry) {
  plat::String leaf;
  FileDescriptor parent(openParentAt(dirFd, relPath, &leaf));
  FileDescriptor folder(openFolder(parent.get(), leaf.c_str(), permissionsFromEntry(entry) & 0777));
}

void FileDescriptor::open(const char* path) {
  close();
  fd = ::open(path, kNewFileFlags, 0600);
  if (fd < 0) throw plat::SystemException("open", errno);
}

void FileDescriptor::openAt(int dirFd, const char* name) {
  close();
  fd = ::openat(dirFd, name, kNewFileFlags | O_NOFOLLOW, 0600);
  if (fd < 0) throw plat::SystemException("open", errno);
}

void FileDescriptor::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int FileDescriptor::write(const uint8_t* bytes, int length) {
  ssize_t written;
  do {
    written = ::write(fd, bytes, size_t(length));
  } while (written < 0 && errno == EINTR);
  // Without this, a caller that repeats short writes until all is out would spin forever.
  if (written == 0 && length > 0) throw plat::SystemException("write returned 0", ENOSPC);
  if (written < 0) throw plat::SystemException("write", errno);
  PLAT_ASSERT_THROW(written <= length);
  return int(written);
}

}  // namespace ft
