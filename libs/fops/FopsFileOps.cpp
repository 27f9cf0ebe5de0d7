/*
 * Lists, renames, deletes and creates entries in a folder named by the caller. Each operation
 * opens the folder once and then works relative to that descriptor, so a folder renamed or
 * replaced meanwhile does not redirect the later steps. Results come back as text: an empty string
 * is success, anything else is the message to show. Names of entries are checked to be single path
 * components, while the folder itself may be a path.
 */
#include "libs/fops/FopsFileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fops {

namespace {

class Fd {
 public:
  // Takes ownership of the descriptor; a negative one from a failed open is accepted and not
  // closed. Copying is deleted because two owners would close the same number twice.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string errorText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The names in the folder, "." and ".." left out; false with errno set.
bool readNames(int dirFd, std::vector<std::string>* names) {
  // fdopendir() takes over its descriptor and closedir() closes it, so a duplicate is used and the
  // caller can go on using dirFd. The two share one read position, which is why the stream is
  // rewound.
  int copy = ::dup(dirFd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int err = errno;
    ::close(copy);
    errno = err;
    return false;
  }
  ::rewinddir(dir);
  // readdir() returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart. It is saved below because closedir() may change it.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
    names->emplace_back(d->d_name);
  }
  int err = errno;
  ::closedir(dir);
  errno = err;
  return err == 0;
}

// Deletes `name` inside `dirFd`; a folder with everything in it. 0 or errno.
int removeAt(int dirFd, const std::string& name, int depth) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
  // The named entry is at depth 0 and each folder level adds one. A folder at kMaxDepth fails with
  // ELOOP, which bounds the recursion and the descriptors held open, one per level.
  if (depth >= FopsFileOps::kMaxDepth) return ELOOP;
  // O_NOFOLLOW: a link swapped in since the check is not entered.
  Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.get() < 0) return errno;
  std::vector<std::string> names;
  if (!readNames(sub.get(), &names)) return errno;
  // The first failure ends the deletion; entries removed before it stay removed.
  for (const std::string& n : names)
    if (int err = removeAt(sub.get(), n, depth + 1)) return err;
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

// A NUL inside the name is refused because c_str() would cut it there, and the call would act on a
// different, shorter name.
bool FopsFileOps::isPlainName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

int FopsFileOps::openFolder(const std::string& folder, std::string* error) const {
  if (folder.find('\0') != std::string::npos) {
    *error = "Bad folder name";
    return -1;
  }
  std::string path = folder;
  // An empty folder gives home_, "docs" gives home_ + "/docs", and "/tmp" is used as it stands.
  if (path.empty() || path[0] != '/') path = home_ + (path.empty() ? "" : "/" + path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) *error = errorText(folder.empty() ? "home folder" : folder.c_str(), errno);
  return fd;
}

std::string FopsFileOps::list(const std::string& folder, std::vector<FileEntry>* entries) const {
  std::string error;
  Fd dir(openFolder(folder, &error));
  if (dir.get() < 0) return error;
  std::vector<std::string> names;
  if (!readNames(dir.get(), &names)) return errorText("list", errno);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // Links are not followed: a link to a folder has link set and directory clear, and its size
    // and time are its own.
    struct stat st;
    // An entry that went meanwhile is not listed.
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileEntry e;
    e.name = n;
    e.size = uint64_t(st.st_size);
    e.mtime = int64_t(st.st_mtim.tv_sec);
    e.directory = S_ISDIR(st.st_mode);
    e.link = S_ISLNK(st.st_mode);
    entries->push_back(std::move(e));
  }
  return "";
}

std::string FopsFileOps::rename(const std::string& folder, const std::string& from,
                                const std::string& to) const {
  if (!isPlainName(from) || !isPlainName(to)) return "Bad file name";
  std::string error;
  Fd dir(openFolder(folder, &error));
  if (dir.get() < 0) return error;
  // RENAME_NOREPLACE makes an existing target an error instead of overwriting it, with check and
  // rename in one step.
  if (::renameat2(dir.get(), from.c_str(), dir.get(), to.c_str(), RENAME_NOREPLACE) != 0)
    return errorText("rename", errno);
  return "";
}

std::string FopsFileOps::remove(const std::string& folder, const std::string& name) const {
  if (!isPlainName(name)) return "Bad file name";
  std::string error;
  Fd dir(openFolder(folder, &error));
  if (dir.get() < 0) return error;
  if (int err = removeAt(dir.get(), name, 0)) return errorText("delete", err);
  return "";
}

std::string FopsFileOps::makeFolder(const std::string& folder, const std::string& name) const {
  if (!isPlainName(name)) return "Bad file name";
  std::string error;
  Fd dir(openFolder(folder, &error));
  if (dir.get() < 0) return error;
  if (::mkdirat(dir.get(), name.c_str(), 0777) != 0) return errorText("mkdir", errno);
  return "";
}

}  // namespace fops
