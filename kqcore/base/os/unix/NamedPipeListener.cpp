#include "kqcore/base/os/NamedPipeListener.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/SocketUtil.h"
#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/base/plat/TimerManager.h"

namespace os {

namespace {

plat::LogSrc namedPipeListenerLog("NamedPipeListener");

[[maybe_unused]] plat::IntParameter& refreshAtStart = unixSocketRefreshIntervalParam();

// "[type] text" of an exception for the log.
plat::String describe(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  return plat::String(text);
}

bool isRoot() {
  return geteuid() == 0;
}

[[noreturn]] void unsafeDir(const char* path, const char* reason) {
  throw plat::ExceptionFmt("Unsafe directory %s: %s", path, reason);
}

// As root, the socket's directory for `owner`, held open: a real directory
// (never through a symbolic link) owned by the owner with mode 0700. One
// that is missing is made; root's own or the owner's with other bits is
// fixed through the descriptor; one that belongs to anybody else is refused,
// since root must not take over or hand out what another account controls.
int openOwnedDir(const char* dir, uid_t owner) {
  struct stat st;
  if (lstat(dir, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) unsafeDir(dir, "it is not a directory");
    if (st.st_uid != owner && st.st_uid != 0) unsafeDir(dir, "owned by another account");
  } else if (errno != ENOENT) {
    throw plat::SystemException("lstat", errno);
  } else if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
    throw plat::SystemExceptionFmt("mkDir(%s)", errno, dir);
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw plat::SystemExceptionFmt("mkDir(%s)", errno, dir);
  struct stat now;
  if (fstat(fd, &now) != 0 || (now.st_uid != owner && now.st_uid != 0)) {
    close(fd);
    unsafeDir(dir, "owned by another account");
  }
  if (now.st_uid == owner && (now.st_mode & 077) == 0) return fd;
  if (fchown(fd, owner, gid_t(-1)) != 0) {
    int err = errno;
    close(fd);
    throw plat::SystemExceptionFmt("chown(%s,%d,%d)", err, dir, int(owner), -1);
  }
  if (fchmod(fd, 0700) != 0) {
    int err = errno;
    close(fd);
    throw plat::SystemExceptionFmt("mkDir(%s)", err, dir);
  }
  return fd;
}

// The socket node `name` in `dirFd` (AT_FDCWD: `name` is a path), opened
// without following a link in its place; -1 with errno when it is none.
int openSocketNode(int dirFd, const char* name) {
  int fd = openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : (S_ISSOCK(st.st_mode) ? 0 : ENOTSOCK);
  if (err) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Hands the socket node root has just bound to `owner`. Only a socket that
// root owns is taken: whatever else the directory's owner swapped in stays
// as it is.
void chownSocketNode(int dirFd, const char* name, const char* path, uid_t owner) {
  int fd = openSocketNode(dirFd, name);
  struct stat st;
  int err = fd < 0 ? errno : 0;
  if (!err && (fstat(fd, &st) != 0 || st.st_uid != 0)) err = EPERM;
  if (!err && fchownat(fd, "", owner, gid_t(-1), AT_EMPTY_PATH) != 0) err = errno;
  if (fd >= 0) close(fd);
  if (err) throw plat::SystemExceptionFmt("chown(%s,%d,%d)", err, path, int(owner), -1);
}

// The sticky bit keeps the system's /tmp cleaners off the socket file. As
// root the file is reached without following a link that its directory's
// owner may have put in its place.
void makeSocketSticky(int dirFd, const char* name, const char* path) {
  if (!isRoot()) {
    plat::fileMakeSticky(path);
    return;
  }
  int fd = openSocketNode(dirFd, name);
  if (fd < 0) throw plat::SystemExceptionFmt("fileMakeSticky/stat(%s)", errno, path);
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : 0;
  if (!err && !(st.st_mode & S_ISVTX)) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (chmod(self, (st.st_mode & 07777) | S_ISVTX) != 0) err = errno;
  }
  close(fd);
  if (err) throw plat::SystemExceptionFmt("fileMakeSticky/chmod(%s)", err, path);
}

// The last component of a path, inside it.
const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

const char* pathComp(plat::String& fallback) {
  const char* comp = AppInfo::getPathComp(true);
  if (*comp) return comp;
  fallback = plat::ProcessIdentity::pathComp();
  return fallback.c_str();
}

// Removes the dead matching sockets of the open directory `dfd` (taken
// over), whose path is `dirPath`.
void cleanIn(int dfd, const char* dirPath, const char* name, const char* app) {
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    const char* entry = e->d_name;
    if (!std::strcmp(entry, ".") || !std::strcmp(entry, "..")) continue;
    if (!matchNamedPipeName(entry, name, app)) continue;
    struct stat st;
    if (fstatat(dirfd(d), entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
    plat::DString full;
    full.appendf("%s/%s", dirPath, entry);
    bool live;
    try {
      live = isNamedPipeLive(full.c_str(), false);
    } catch (plat::Exception&) {
      continue;
    }
    if (!live) unlinkat(dirfd(d), entry, 0);
  }
  closedir(d);
}

}  // namespace

plat::IntParameter& unixSocketRefreshIntervalParam() {
  static plat::IntParameter* p =
      new plat::IntParameter("_UnixSocketRefreshInterval", "", 3600, false, nullptr, 0, INT_MAX);
  return *p;
}

NamedPipeListener::NamedPipeListener(const Params& params)
    : io::FdListener(-1), params_(params), refreshTimer_(this) {
  if (std::strlen(path()) >= sizeof(sockaddr_un::sun_path))
    throw plat::SystemException("NamedPipeListener", ENAMETOOLONG);
  if (!params_.skipLiveCheck && isNamedPipeLive(path(), params_.datagram))
    throw plat::SystemException("name already bound", EADDRINUSE);
  bindSocket();
  armRefresh();
}

NamedPipeListener::~NamedPipeListener() {
  unlinkat(nodeDir(), nodeName(), 0);
  if (heldDir_ >= 0) close(heldDir_);
  refreshTimer_.stop();
}

int NamedPipeListener::nodeDir() const {
  return heldDir_ >= 0 ? heldDir_ : AT_FDCWD;
}

const char* NamedPipeListener::nodeName() const {
  return heldDir_ >= 0 ? baseName(path()) : path();
}

void NamedPipeListener::armRefresh() {
  int seconds = unixSocketRefreshIntervalParam();
  if (seconds <= 0 || !plat::TimerManager::currentOrNull()) return;
  refreshTimer_.start(seconds >= 2147484 ? INT_MAX : seconds * 1000);
}

// As root for another account, the directory is handed to that account, who
// may then put links in place of the socket or of the directory itself. The
// directory is therefore held open and every later step (unlink, bind,
// chown, sticky bit, refresh, removal) goes through that descriptor, never
// again through the path. bind has no "at" form; it is given
// "/proc/self/fd/<held>/<name>", which the kernel resolves through the open
// descriptor's own directory rather than by walking its name again, and bind
// never follows a link in the last component (it fails on any existing
// entry). Binding in the directory with fchdir would change the working
// directory of every thread; a forked binder is heavier for the same result.
void NamedPipeListener::bindSocket() {
  size_t len = std::strlen(path());
  if (len >= sizeof(sockaddr_un::sun_path))
    throw plat::SystemException("NamedPipeListener", ENAMETOOLONG);

  bool chownToOwner = params_.ownerUid != kNoOwner && isRoot();
  plat::String dir = plat::pathDirName(path());
  int held = -1;
  if (chownToOwner) {
    held = params_.makeDir ? openOwnedDir(dir.c_str(), params_.ownerUid)
                           : open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held < 0) throw plat::SystemExceptionFmt("open(%s)", errno, dir.c_str());
  } else if (params_.makeDir) {
    makePrivateDir(dir.c_str());
  }
  int at = held >= 0 ? held : AT_FDCWD;
  const char* name = held >= 0 ? baseName(path()) : path();

  int s = -1;
  try {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int n = held >= 0
                ? snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", held, name)
                : snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path());
    if (n < 0 || size_t(n) >= sizeof addr.sun_path)
      throw plat::SystemException("NamedPipeListener", ENAMETOOLONG);

    s = createSocket(AF_UNIX, params_.datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (s < 0) throw plat::SystemException("socket", errno);
    unlinkat(at, name, 0);
    mode_t old = umask(params_.ownerOnly ? 0177 : 0111);
    int r = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    umask(old);
    if (r != 0) throw plat::SystemException("bind", err);
    if (chownToOwner) chownSocketNode(at, name, path(), params_.ownerUid);
    try {
      makeSocketSticky(at, name, path());
    } catch (plat::Exception& e) {
      namedPipeListenerLog.debug("Failed to set sticky bit on %s: %s", path(), describe(e).c_str());
    }
    if (!params_.datagram && listen(s, 5) != 0) throw plat::SystemException("listen", errno);
  } catch (...) {
    if (s >= 0) close(s);
    if (held >= 0) close(held);
    throw;
  }
  if (fd >= 0 && ownsFd) close(fd);
  fd = s;
  ownsFd = true;
  if (heldDir_ >= 0) close(heldDir_);
  heldDir_ = held;
}

io::Io* NamedPipeListener::accept() {
  if (fd < 0 || params_.datagram) return nullptr;
  int conn;
  try {
    conn = acceptSocket(fd);
  } catch (plat::SystemException& e) {
    if ((e.getErrno() == EMFILE || e.getErrno() == ENFILE) && acceptor) {
      pauseAccepting();
      return nullptr;
    }
    throw;
  }
  if (conn < 0) return nullptr;
  return new UnixIo(path(), conn, false);
}

bool NamedPipeListener::handleTimeout(plat::Timer* timer) {
  if (timer != &refreshTimer_) return io::FdListener::handleTimeout(timer);
  refreshTimeout();
  armRefresh();
  return false;
}

void NamedPipeListener::refreshTimeout() {
  struct stat st;
  if (fd >= 0 &&
      fstatat(nodeDir(), nodeName(), &st, heldDir_ >= 0 ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
    utimensat(nodeDir(), nodeName(), nullptr, AT_SYMLINK_NOFOLLOW);
    return;
  }
  recreate();
}

void NamedPipeListener::recreate() {
  namedPipeListenerLog.debug("Recreating socket: %s", path());
  if (acceptor) {
    lostAcceptor_ = acceptor;
    setAcceptor(nullptr);
  }
  if (fd >= 0 && ownsFd) close(fd);
  fd = -1;
  try {
    bindSocket();
  } catch (plat::Exception& e) {
    namedPipeListenerLog.debug("Failed to recreate socket: %s", describe(e).c_str());
    return;
  }
  io::IoAcceptor* a = lostAcceptor_;
  lostAcceptor_ = nullptr;
  if (a) setAcceptor(a);
}

bool isNamedPipeLive(const char* path, bool datagram) {
  int s;
  try {
    s = UnixIo::connectUnix(path, datagram, !datagram);
  } catch (plat::SystemException& e) {
    int err = e.getErrno();
    if (err == ENOENT || err == EDESTADDRREQ || err == ECONNREFUSED) return false;
    if (err == EAGAIN && !datagram) return true;
    throw;
  }
  close(s);
  return true;
}

plat::String makeNamedPipePath(const char* name, const char* suffix, const char* app, long long pid,
                               int seq) {
  plat::DString dir;
  getUserTmpDir(dir, suffix);
  plat::DString out;
  out.appendf("%s/", dir.c_str());
  out.appendf("%s.", app ? app : AppInfo::getApp());
  out.append(name);
  if (pid == -1) pid = (long long)getpid();
  if (pid != 0 || seq >= 1) {
    out.appendf(".%lld", pid);
    if (seq >= 0) out.appendf(".%d", seq);
  }
  return plat::String(out.c_str());
}

bool matchNamedPipeName(const char* fileName, const char* name, const char* app) {
  const char* dot = std::strchr(fileName, '.');
  size_t firstLen = dot ? size_t(dot - fileName) : std::strlen(fileName);
  if (app && (std::strlen(app) != firstLen || std::strncmp(fileName, app, firstLen) != 0))
    return false;
  if (!name) return true;
  if (!dot) return false;
  const char* second = dot + 1;
  const char* end = std::strchr(second, '.');
  size_t secondLen = end ? size_t(end - second) : std::strlen(second);
  return std::strlen(name) == secondLen && std::strncmp(second, name, secondLen) == 0;
}

plat::String userFromTmpDirName(const char* dirName) {
  plat::String fallback;
  plat::DString prefix;
  prefix.appendf(".%s-", pathComp(fallback));
  size_t n = std::strlen(prefix.c_str());
  if (!dirName || std::strncmp(dirName, prefix.c_str(), n) != 0) return plat::String();
  return plat::String(dirName + n);
}

uid_t parseUid(const char* text) {
  if (!text) return geteuid();
  const char* cursor = text;
  if (text[0] == '-') {
    int value;
    if (plat::strToInt(value, &cursor, 10) && !*cursor) return uid_t(value);
  } else {
    unsigned value;
    if (plat::strToUInt(value, &cursor, 10) && !*cursor) return uid_t(value);
  }
  throw plat::ExceptionFmt("Bad uid: %s", text);
}

void cleanStaleNamedPipesIn(const char* dir, const char* name, const char* app) {
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  cleanIn(dfd, dir, name, app);
}

void cleanStaleNamedPipes(const char* name, const char* app) {
  if (!isRoot()) {
    plat::DString own;
    getUserTmpDir(own);
    cleanStaleNamedPipesIn(own.c_str(), name, app);
    return;
  }
  const char* base = getTmpBase();
  DIR* d = opendir(base);
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    plat::String uidText = userFromTmpDirName(e->d_name);
    if (uidText.isNull()) continue;
    uid_t uid;
    try {
      uid = parseUid(uidText.c_str());
    } catch (plat::Exception&) {
      continue;
    }
    // The name says whose it is; only that account's own private directory
    // is entered (never through a link).
    int dfd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    struct stat st;
    if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 07777) != 0700) {
      close(dfd);
      continue;
    }
    plat::DString path;
    path.appendf("%s/%s", base, e->d_name);
    cleanIn(dfd, path.c_str(), name, app);
  }
  closedir(d);
}

}  // namespace os
