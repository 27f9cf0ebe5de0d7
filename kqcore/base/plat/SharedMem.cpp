/*
 * Creates, receives and maps memory shared between processes, as POSIX segments, mapped files or
 * System V segments. A creator passes on the result of getHandle(), and receive() turns such a
 * handle into a mapping after checking size, owner and mode. Constructors either end with data_
 * mapped or throw with everything they acquired given back, and release() does the same work for
 * the destructors. Because segments outlive a process that dies, a creator also leaves a file in
 * the user's temporary directory, and the first creation of each kind in a process uses these
 * files to remove abandoned segments.
 */
#include "kqcore/base/plat/SharedMem.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ProcessIdentity.h"

namespace plat {

namespace {

LogSrc posixLog("SharedMemPosix");
LogSrc sysvLog("SharedMemSysV");

// Combined with the process id in segment names, so a forked child that inherits the counter still
// makes names of its own.
std::atomic<uint64_t> nextSequence{1};
std::atomic<SharedMem::UserTmpDirFn> userTmpDirHook{nullptr};
// The process that ran each cleaning pass: a forked child is a new process
// and cleans again.
std::atomic<pid_t> posixCleanedBy{0};
std::atomic<pid_t> sysvCleanedBy{0};

[[noreturn]] void unsafeDir(const char* path, const char* reason) {
  throw ExceptionFmt("Unsafe directory %s: %s", path, reason);
}

// "/tmp/.<path component>-<euid>", which another local user could have
// made first: used only when it is our own real directory of mode 0700.
void defaultUserTmpDir(DString& out) {
  String comp = ProcessIdentity::pathComp();
  out.clear();
  out.appendf("/tmp/.%s-%u", comp.c_str(), unsigned(geteuid()));
  const char* path = out.c_str();
  bool made = mkdir(path, 0700) == 0;
  if (!made && errno != EEXIST) throw SystemExceptionFmt("mkDir(%s)", errno, path);
  struct stat st;
  if (lstat(path, &st) != 0) throw SystemExceptionFmt("mkDir(%s)", errno, path);
  if (S_ISLNK(st.st_mode)) unsafeDir(path, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) unsafeDir(path, "it is not a directory");
  if (st.st_uid != geteuid()) unsafeDir(path, "owned by another user");
  // The mask takes in the set-id and sticky bits too, so 01700 doesn't count as 0700. A directory
  // made just above can miss the mode through the umask, for instance 0277 leaves 0500, and chmod
  // repairs it; one that was already there with another mode is refused.
  if ((st.st_mode & 07777) == 0700) return;
  if (!made) unsafeDir(path, "its mode is not 0700");
  if (chmod(path, 0700) != 0) throw SystemExceptionFmt("mkDir(%s)", errno, path);
}

// "<user tmp>/shm/<kind>", created private.
String bookkeepingDir(const char* kind) {
  DString dir;
  SharedMem::getUserTmpDir(dir);
  dir.appendf("/shm/%s", kind);
  mkDirs(dir.c_str(), true, true);
  return String(dir.c_str());
}

// Names of the regular files in a directory; none when it cannot be read.
std::vector<String> listFiles(const char* dir) {
  // Names are gathered before the directory is closed, so callers can delete the files without
  // disturbing a running readdir. lstat keeps symbolic links out.
  std::vector<String> names;
  DIR* d = opendir(dir);
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    String path = String::format("%s/%s", dir, e->d_name);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(String(e->d_name));
  }
  closedir(d);
  return names;
}

// Open-file-description locks: held per open file, so a probe by this very
// process sees its own locks and closing a probe releases nothing. Kernels
// without them get classic record locks.
bool lockOp(int fd, int ofdCmd, int classicCmd, struct flock& fl) {
  if (fcntl(fd, ofdCmd, &fl) == 0) return true;
  // EINVAL is how a kernel rejects a command it doesn't know. Other errors, such as EAGAIN for a
  // lock held elsewhere, are a real answer and go back to the caller in errno.
  if (errno != EINVAL) return false;
  fl.l_pid = 0;
  return fcntl(fd, classicCmd, &fl) == 0;
}

// The lock lasts as long as the returned descriptor stays open, so the owner keeps it until
// release(). O_CLOEXEC stops a program started by exec from holding the lock on after this process
// is gone.
int createLockFile(const char* path) {
  int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SystemExceptionFmt("open(%s)", errno, path);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (!lockOp(fd, F_OFD_SETLK, F_SETLK, fl)) {
    int err = errno;
    ::close(fd);
    throw SystemException("lockf", err);
  }
  return fd;
}

// True while some process holds the lock of the file at path.
bool lockHeld(const char* path) {
  int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool held = lockOp(fd, F_OFD_GETLK, F_GETLK, fl) && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Removes the lock file when the path still names it, then closes it.
void releaseLockFile(int fd, const char* path) noexcept {
  // Device and inode are compared because the path may by now name a file someone else created.
  // Unlinking comes before closing so that a cleaning pass doesn't meet the file unlocked.
  struct stat a, b;
  if (fstat(fd, &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    ::unlink(path);
  ::close(fd);
}

// Signal 0 only tests for existence, and EPERM means the process is there but belongs to someone
// else. Zero and negative values address process groups, hence the guard.
bool processAlive(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

void logDisplay(LogSrc& log, const Exception& e) {
  char text[Exception::kDisplaySize];
  e.display(text, sizeof text);
  log.error("%s", text);
}

[[noreturn]] void refuse(const char* what, const char* name, const char* reason) {
  throw ExceptionFmt("Shared memory %s %s refused: %s", what, name, reason);
}

[[noreturn]] void refuseFile(const char* path, const char* reason) {
  refuse("file", path, reason);
}

uid_t expectedOwner(const SharedMemReceiveOptions& options) {
  return options.owner == uid_t(-1) ? geteuid() : options.owner;
}

// Memory that another user owns or may write could change under the
// receiver's feet, or carry what its owner never put there.
void checkOwnedAlone(const SharedMemReceiveOptions& options, uid_t uid, mode_t mode,
                     const char* what, const char* name) {
  if (uid != expectedOwner(options)) refuse(what, name, "owned by another user");
  if (mode & (S_IWGRP | S_IWOTH)) refuse(what, name, "writable by others");
}

}  // namespace

// ---- SharedMem ----

SharedMem::SharedMem(uint32_t size) : size_(size), sequence_(nextSequence.fetch_add(1)) {}

void SharedMem::setUserTmpDirHook(UserTmpDirFn fn) {
  userTmpDirHook.store(fn);
}

void SharedMem::getUserTmpDir(DString& out) {
  if (UserTmpDirFn fn = userTmpDirHook.load()) {
    fn(out, nullptr);
    return;
  }
  defaultUserTmpDir(out);
}

std::unique_ptr<SharedMem> SharedMem::receive(const SharedMemHandle& handle,
                                              const SharedMemReceiveOptions& options) {
  switch (handle.type) {
    case SharedMemHandle::kPosix:
      return std::make_unique<SharedMemPosix>(handle, options);
    case SharedMemHandle::kSysV:
      return std::make_unique<SharedMemSysV>(handle, options);
    default:
      throw Exception("Unsupported memory type received");
  }
}

std::unique_ptr<SharedMem> SharedMem::createPosix(uint32_t size) {
  return std::make_unique<SharedMemPosix>(size);
}

// ---- SharedMemPosix ----

SharedMemPosix::SharedMemPosix(uint32_t size) : SharedMem(size) {
  name_ = String::format("/%s-%ld-%lld", ProcessIdentity::pathComp().c_str(), long(getpid()),
                         static_cast<long long>(sequence_));
  pid_t me = getpid();
  // exchange() returns the previous value, so one thread alone sees a different id and cleans. A
  // child of process 100 that runs as 101 still finds 100 and cleans in its turn.
  if (posixCleanedBy.exchange(me) != me) cleanStaleSegments();
  posixLog.debug("Create %s size %#x", name_.c_str(), size);
  // A constructor that throws gets no destructor call, so what was opened so far must be released
  // here.
  try {
    open(true, -1, nullptr);
    map();
    String dir = bookkeepingDir("Posix");
    // The leading slash is dropped to make a plain file name, and cleanStaleSegments() puts it
    // back to find the segment.
    lockPath_ = String::format("%s/%s", dir.c_str(), name_.c_str() + 1);
    lockFd_ = createLockFile(lockPath_.c_str());
  } catch (...) {
    release();
    throw;
  }
}

SharedMemPosix::SharedMemPosix(const SharedMemHandle& handle,
                               const SharedMemReceiveOptions& options)
    : SharedMem(handle.size) {
  name_ = handle.name;
  isFile_ = handle.isFile;
  offset_ = handle.offset;
  readOnly_ = options.readOnly;
  posixLog.debug("Receive %s size %#x pos %#llx isFile %d", name_.c_str(), size_,
                 static_cast<unsigned long long>(offset_), isFile_ ? 1 : 0);
  const char* name = name_.c_str();
  if (strlen(name) > SharedMemHandle::kMaxNameLength)
    throw Exception("Shared memory name too long");
  if (!isFile_) {
    // One component below the shared-memory directory.
    if (name[0] != '/' || !name[1] || strchr(name + 1, '/') || strlen(name) > 255)
      throw ExceptionFmt("Bad shared memory name %s", name);
    openByNameAndMap(&options);
    return;
  }

  // A file: directly inside the agent's private directory, both owned by
  // the expected user, reached without following links.
  const char* dir = options.fileDir;
  if (!dir || !*dir) refuseFile(name, "no trusted directory");
  size_t dirLen = strlen(dir);
  while (dirLen > 1 && dir[dirLen - 1] == '/') dirLen--;
  // With dir /a/b/ the loop above leaves dirLen at 4, and /a/b/seg gives the leaf seg. The leaf is
  // read only after the tests before it have shown that name goes on past the prefix.
  const char* leaf = name + dirLen + 1;
  if (strncmp(name, dir, dirLen) != 0 || name[dirLen] != '/' || !*leaf || strchr(leaf, '/') ||
      !strcmp(leaf, ".") || !strcmp(leaf, ".."))
    refuseFile(name, "outside the agent's directory");
  String dirPath = strDup(name, int(dirLen));
  // The directory is opened once, then checked and used through this descriptor, so renaming the
  // path in between can't swap in another directory.
  int dirFd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) throw SystemExceptionFmt("open(%s)", errno, dirPath.c_str());
  try {
    struct stat st;
    if (fstat(dirFd, &st) != 0) throw SystemExceptionFmt("fstat(%s)", errno, dirPath.c_str());
    checkOwnedAlone(options, st.st_uid, st.st_mode, "directory", dirPath.c_str());
    open(false, dirFd, leaf, &options);
    map();
  } catch (...) {
    ::close(dirFd);
    release();
    throw;
  }
  ::close(dirFd);
}

// Passes no receive options on, so open() skips the owner and mode checks but still requires a
// regular file that holds the whole range.
SharedMemPosix::SharedMemPosix(const char* path, uint64_t offset, uint32_t size) : SharedMem(size) {
  name_ = String(path);
  isFile_ = true;
  offset_ = offset;
  posixLog.debug("Open file %s size %#x pos %#llx", path, size,
                 static_cast<unsigned long long>(offset));
  openByNameAndMap();
}

void SharedMemPosix::openByNameAndMap(const SharedMemReceiveOptions* trust) {
  try {
    open(false, -1, nullptr, trust);
    map();
  } catch (...) {
    release();
    throw;
  }
}

SharedMemPosix::~SharedMemPosix() {
  release();
}

void SharedMemPosix::open(bool create, int dirFd, const char* leaf,
                          const SharedMemReceiveOptions* trust) {
  bool isFile = isFile_;
  PLAT_ASSERT(!isFile || !create);
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = -1;
  int access = readOnly_ ? O_RDONLY : O_RDWR;
  if (isFile) {
    int flags = access | O_SYNC | O_NOFOLLOW | O_CLOEXEC;
    fd_ = dirFd >= 0 ? ::openat(dirFd, leaf, flags) : ::open(name_.c_str(), flags);
  } else {
    // O_EXCL makes creation fail when the name is taken, instead of joining a segment that another
    // process may be using.
    fd_ = shm_open(name_.c_str(), access | (create ? O_CREAT | O_EXCL : 0), 0600);
  }
  if (fd_ < 0) throw SystemException("open/shm_open failed", errno);
  ownsFd_ = true;
  if (create) {
    // Recorded before ftruncate can fail, so that release() removes the name in that case too.
    // Receivers don't set it and so leave the name in place.
    unlinkName_ = name_;
    if (ftruncate(fd_, off_t(size_)) != 0)
      throw SystemExceptionFmt("ftruncate(%d) failed", errno, int(size_));
    return;
  }
  // A short segment or file would fault on the first access past its end.
  struct stat st;
  if (fstat(fd_, &st) != 0) throw SystemException("fstat", errno);
  if (isFile && !S_ISREG(st.st_mode)) throw Exception("invalid shared memory file");
  if (trust)
    checkOwnedAlone(*trust, st.st_uid, st.st_mode, isFile ? "file" : "segment", name_.c_str());
  uint64_t have = st.st_size < 0 ? 0 : uint64_t(st.st_size);
  // Subtracting avoids the overflow that offset_ + size_ could suffer. With 4096 bytes present,
  // offset 4000 and size 200, the offset is in range but 200 exceeds the 96 bytes left, so the
  // memory is rejected.
  if (offset_ > have || size_ > have - offset_) throw Exception("invalid shared memory size");
}

void SharedMemPosix::map() {
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  // mmap takes only page-aligned offsets. With 4096-byte pages, offset 5000 and size 100, the
  // mapping starts at 4096, spans 904 + 100 bytes, and data_ points 904 bytes in. Size 0 at an
  // aligned offset gives length 0, which mmap rejects.
  pageOffset_ = offset_ % page;
  if (offset_ > uint64_t(INT64_MAX)) throw Exception("invalid shared memory size");
  mappingSize_ = size_t(size_) + size_t(pageOffset_);
  int prot = readOnly_ ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = mmap(nullptr, mappingSize_, prot, MAP_SHARED, fd_, off_t(offset_ - pageOffset_));
  if (p == MAP_FAILED) throw SystemException("mmap failed", errno);
  mapping_ = p;
  data_ = static_cast<uint8_t*>(p) + pageOffset_;
  posixLog.debug("Map %s = %p", name_.c_str(), static_cast<void*>(data_));
}

// Each step clears its own field, so this works on a half-built object and a second call does
// nothing.
void SharedMemPosix::release() noexcept {
  if (mapping_) {
    posixLog.debug("Unmap %s %p", name_.c_str(), static_cast<void*>(data_));
    if (munmap(mapping_, mappingSize_) != 0) logDisplay(posixLog, SystemException("munmap", errno));
    mapping_ = nullptr;
    data_ = nullptr;
  }
  if (!unlinkName_.empty()) {
    shm_unlink(unlinkName_.c_str());
    unlinkName_ = String();
  }
  // The lock file goes after the segment's name. If the process dies in between, the file remains
  // for a later cleaning pass.
  if (lockFd_ >= 0) {
    releaseLockFile(lockFd_, lockPath_.c_str());
    lockFd_ = -1;
  }
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = -1;
}

SharedMemHandle SharedMemPosix::getHandle() const {
  SharedMemHandle h;
  h.type = SharedMemHandle::kPosix;
  h.size = size_;
  h.name = name_;
  h.isFile = isFile_;
  h.offset = offset_;
  return h;
}

void SharedMemPosix::cleanStaleSegments() {
  // Cleaning is best effort: an Exception ends the pass quietly and doesn't keep the new segment
  // from being created.
  try {
    String dir = bookkeepingDir("Posix");
    for (const String& entry : listFiles(dir.c_str())) {
      String path = String::format("%s/%s", dir.c_str(), entry.c_str());
      // A lock goes away with its last holder, so a held one means the creator, or a forked child
      // sharing the descriptor, still runs.
      if (lockHeld(path.c_str())) continue;
      posixLog.info("Cleaning old shared memory %s", entry.c_str());
      shm_unlink(String::format("/%s", entry.c_str()).c_str());
      fileRemoveNoThrow(path.c_str());
    }
  } catch (Exception&) {
  }
}

// ---- SharedMemSysV ----

SharedMemSysV::SharedMemSysV(uint32_t size, const struct ipc_perm* perm) : SharedMem(size) {
  pid_t me = getpid();
  if (sysvCleanedBy.exchange(me) != me) cleanStaleSegments();
  id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id_ < 0) throw SystemExceptionFmt("shmget(%d) failed", errno, int(size));
  sysvLog.verbose("Create %d size %#x", id_, size);
  // Set at once so that release() removes the segment if a later step throws; receivers don't set
  // it.
  removeId_ = id_;
  try {
    String dir = bookkeepingDir("SysV");
    // The marker needs no lock, since the kernel keeps the creator's process id and the attach
    // count for the segment.
    markerPath_ = String::format("%s/%d", dir.c_str(), id_);
    ::close(fileOpenFd(markerPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0664));
    attach();
    // Permissions change after attach(), when a new mode without write access can no longer stop
    // the creator from mapping.
    if (perm) {
      struct shmid_ds ds;
      if (shmctl(id_, IPC_STAT, &ds) != 0) throw SystemException("shmctl(IPC_STAT)", errno);
      ds.shm_perm.uid = perm->uid;
      ds.shm_perm.gid = perm->gid;
      ds.shm_perm.mode = perm->mode;
      if (shmctl(id_, IPC_SET, &ds) != 0) throw SystemException("shmctl(IPC_SET)", errno);
    }
  } catch (...) {
    release();
    throw;
  }
}

SharedMemSysV::SharedMemSysV(const SharedMemHandle& handle, const SharedMemReceiveOptions& options)
    : SharedMem(handle.size) {
  if (handle.segmentId == 0xffffffffu)
    throw ExceptionFmt("Bad SharedMemSysV id %d", int(handle.segmentId));
  id_ = int(handle.segmentId);
  readOnly_ = options.readOnly;
  sysvLog.debug("Receive %d size %#x", id_, size_);
  attach(&options);
}

SharedMemSysV::~SharedMemSysV() {
  release();
}

void SharedMemSysV::attach(const SharedMemReceiveOptions* trust) {
  // The size and the trust are checked before attaching: nothing past a
  // short segment is ever touched.
  struct shmid_ds ds;
  if (shmctl(id_, IPC_STAT, &ds) != 0) throw SystemException("shmctl(IPC_STAT)", errno);
  if (ds.shm_segsz < size_) throw Exception("invalid shared memory size");
  // The creator may be the expected user or root, but the present owner must be the expected user.
  // If that is 1000, creator 0 with owner 1000 gets through the id checks, while creator 1001 with
  // owner 1000 doesn't.
  if (trust) {
    String name = String::format("%d", id_);
    // The creator may change the permissions at any time.
    if (ds.shm_perm.cuid != expectedOwner(*trust) && ds.shm_perm.cuid != 0)
      refuse("segment", name.c_str(), "created by another user");
    checkOwnedAlone(*trust, ds.shm_perm.uid, mode_t(ds.shm_perm.mode), "segment", name.c_str());
  }
  void* p = shmat(id_, nullptr, readOnly_ ? SHM_RDONLY : 0);
  if (p == reinterpret_cast<void*>(-1)) throw SystemException("shmat failed", errno);
  address_ = p;
  data_ = static_cast<uint8_t*>(p);
  sysvLog.verbose("Attached %d = %p", id_, p);
}

// IPC_RMID destroys the segment once the last process has detached, so receivers keep their
// mapping. A receiver has neither marker nor removeId_ and only detaches.
void SharedMemSysV::release() noexcept {
  if (!markerPath_.empty()) {
    fileRemoveNoThrow(markerPath_.c_str());
    markerPath_ = String();
  }
  if (address_) {
    sysvLog.verbose("Detaching %p", address_);
    shmdt(address_);
    address_ = nullptr;
    data_ = nullptr;
  }
  if (removeId_ >= 0) {
    sysvLog.verbose("Removing %d", removeId_);
    shmctl(removeId_, IPC_RMID, nullptr);
    removeId_ = -1;
  }
}

SharedMemHandle SharedMemSysV::getHandle() const {
  sysvLog.debug("sending %d size %#x", id_, size_);
  SharedMemHandle h;
  h.type = SharedMemHandle::kSysV;
  h.size = size_;
  h.segmentId = uint32_t(id_);
  return h;
}

void SharedMemSysV::cleanStaleSegments() {
  try {
    String dir = bookkeepingDir("SysV");
    for (const String& entry : listFiles(dir.c_str())) {
      const char* s = entry.c_str();
      size_t n = strlen(s);
      // Nine digits are at most 999999999, which fits an int, so atoi can't overflow.
      if (n == 0 || n > 9 || strspn(s, "0123456789") != n) continue;
      int id = atoi(s);
      String marker = String::format("%s/%s", dir.c_str(), s);
      struct shmid_ds ds;
      bool known = shmctl(id, IPC_STAT, &ds) == 0;
      if (known) {
        // Someone still uses the segment, so its marker stays for a later pass, even when the
        // creator is gone.
        if (ds.shm_nattch > 0) continue;
        // Ids are reused: a segment someone else made is not ours to remove,
        // and one whose creator still runs may be about to be attached.
        if (ds.shm_perm.cuid != geteuid()) {
          fileRemoveNoThrow(marker.c_str());
          continue;
        }
        if (processAlive(ds.shm_cpid)) continue;
      }
      // Reached when the id can't be queried, where only the marker is removed, or when the
      // segment is this user's, has nobody attached and its creator is gone.
      sysvLog.info("Cleaning old shared memory %d", id);
      if (known) shmctl(id, IPC_RMID, nullptr);
      fileRemoveNoThrow(marker.c_str());
    }
  } catch (Exception&) {
  }
}

}  // namespace plat
