/*
 * Stores delegated credentials where the account can use them. saveCredentialCache either lets the
 * caller's write function fill the named cache directly under FsIdentity or, for a FILE: name, has
 * it fill a temporary file that readPrivateFile loads into memory and copyInto writes to the
 * destination. The temporary file is removed before the destination is opened, and failures leave
 * as exceptions.
 */
#include "libs/sso/unix/DelegCredsFile.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"

namespace sso {

namespace {

constexpr size_t kMaxCacheBytes = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Runs with the process's own identity, which also wrote the file. The size is tested after each
// chunk of at most 8192 bytes: a cache of exactly 1048576 bytes passes, one byte more throws.
std::vector<char> readPrivateFile(const std::string& path) {
  Fd in;
  in.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in.fd < 0) throw plat::SystemExceptionFmt("open(%s)", errno, path.c_str());
  std::vector<char> data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw plat::SystemExceptionFmt("read(%s)", errno, path.c_str());
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
    if (data.size() > kMaxCacheBytes) throw plat::Exception("credential cache too large");
  }
  return data;
}

void writeAll(int fd, const std::vector<char>& data, const char* path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw plat::SystemExceptionFmt("write(%s)", errno, path);
    done += size_t(n);
  }
}

// The destination, opened as the account, never through a link, and only
// when it is the account's own single-linked plain file.
void copyInto(const char* path, const CacheOwner& owner, const std::vector<char>& data) {
  Fd out;
  {
    // Only the open needs the account's identity. The guard ends with this block, so that a root
    // process has its rights back for fchown.
    FsIdentity as(owner);
    // O_NONBLOCK keeps the open from waiting on a FIFO. O_TRUNC is left out so that no file is
    // emptied before it has been checked.
    out.fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  }
  if (out.fd < 0) {
    int err = errno;
    if (err == ELOOP)
      throw plat::Exception(0, "Credential cache %s refused: it is a symbolic link", path);
    throw plat::SystemExceptionFmt("open(%s)", err, path);
  }
  struct stat st {};
  // Asks about the opened file, not the path, so a path replaced afterwards does not change what
  // was checked.
  if (fstat(out.fd, &st) != 0) throw plat::SystemExceptionFmt("fstat(%s)", errno, path);
  const char* why = nullptr;
  if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_nlink != 1)
    why = "it has other links";
  else if (st.st_uid != owner.uid && st.st_uid != geteuid())
    why = "it belongs to another user";
  if (why) throw plat::Exception(0, "Credential cache %s refused: %s", path, why);
  if (st.st_uid != owner.uid || st.st_gid != owner.gid) {
    if (fchown(out.fd, owner.uid, owner.gid) != 0)
      throw plat::SystemExceptionFmt("fchown(%s)", errno, path);
  }
  if (fchmod(out.fd, 0600) != 0) throw plat::SystemExceptionFmt("fchmod(%s)", errno, path);
  if (ftruncate(out.fd, 0) != 0) throw plat::SystemExceptionFmt("ftruncate(%s)", errno, path);
  writeAll(out.fd, data, path);
}

}  // namespace

// Without root nothing is switched, and switched_ stays false, so the destructor restores nothing.
FsIdentity::FsIdentity(const CacheOwner& owner) {
  if (geteuid() != 0) return;
  setfsgid(owner.gid);
  setfsuid(owner.uid);
  switched_ = true;
}

FsIdentity::~FsIdentity() {
  if (!switched_) return;
  setfsuid(0);
  setfsgid(0);
}

void saveCredentialCache(const char* name, const CacheOwner& owner,
                         const std::function<void(const char*)>& write) {
  if (std::strncmp(name, "FILE:", 5) != 0) {
    // Other cache types are the library's business, done as the account.
    FsIdentity as(owner);
    write(name);
    return;
  }
  // Skips the five characters of the prefix: FILE:/tmp/a gives /tmp/a.
  const char* path = name + 5;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/tvqdeleg-XXXXXX";
  if (!mkdtemp(dir.data())) throw plat::SystemExceptionFmt("mkdtemp(%s)", errno, dir.c_str());
  std::string file = dir + "/cache";
  try {
    write(("FILE:" + file).c_str());
    std::vector<char> data = readPrivateFile(file);
    unlink(file.c_str());
    rmdir(dir.c_str());
    copyInto(path, owner, data);
  } catch (...) {
    unlink(file.c_str());
    rmdir(dir.c_str());
    throw;
  }
}

}  // namespace sso
