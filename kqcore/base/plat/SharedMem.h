// Shared memory between the desktop agent (which creates a segment and puts
// the framebuffer in it) and the server (which receives a handle and maps
// the same bytes). Three kinds: POSIX shared memory, a region of an existing
// file, and System V segments.
//
// The handle is a plain value here; its wire form over rdr streams lives in
// kqcore/base/rfb/SharedMemHandle.h, since this layer does not know streams.
//
// Bookkeeping below the per-user temporary directory (see setUserTmpDirHook):
//   <tmp>/shm/Posix/<name>  a lock file per created POSIX segment, held for
//                           the segment's life
//   <tmp>/shm/SysV/<id>     an empty marker per created System V segment
// The first creation of each kind in a process removes what crashed
// creators of the same user left behind. Log sources "SharedMemPosix" and
// "SharedMemSysV".
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"

namespace plat {

struct SharedMemHandle {
  enum Type : uint8_t { kPosix = 0, kSysV = 1 };
  // Longest name a receiver accepts.
  static constexpr uint32_t kMaxNameLength = 1024;

  uint8_t type = kPosix;
  uint32_t size = 0;
  // kPosix: the shared-memory name ("/<program>-<pid>-<n>") or a file path.
  String name;
  bool isFile = false;
  // Start of the region within the file (0 for shared memory).
  uint64_t offset = 0;
  // kSysV: the segment id.
  uint32_t segmentId = 0;
};

// What a receiver trusts. Every received segment, of whatever kind, must
// belong to `owner` and be writable by nobody else (no group or other write
// permission); a System V segment must also have been created by `owner` or
// root, the only ones besides the owner who may change its permissions.
struct SharedMemReceiveOptions {
  // A handle naming a file is accepted only for a file directly inside this
  // directory (the agent's private directory), which must belong to `owner`
  // and be writable by nobody else; the file must be a regular file and is
  // opened without following links. Null refuses file handles.
  const char* fileDir = nullptr;
  // uid_t(-1): the effective user.
  uid_t owner = uid_t(-1);
  // Maps the memory read-only, for a receiver that only reads it.
  bool readOnly = false;
};

class SharedMem : private NonCopyable {
 public:
  virtual ~SharedMem() = default;

  // The handle to send to the other process.
  virtual SharedMemHandle getHandle() const = 0;

  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  // Received with SharedMemReceiveOptions::readOnly: writing faults.
  bool readOnly() const { return readOnly_; }
  // From a process-wide counter that starts at 1.
  uint64_t sequence() const { return sequence_; }

  // Maps the memory a handle describes. A handle of another type throws
  // Exception "Unsupported memory type received"; a segment or file shorter
  // than the handle's size, or one the options do not trust, is refused
  // before anything is mapped.
  static std::unique_ptr<SharedMem> receive(const SharedMemHandle& handle,
                                            const SharedMemReceiveOptions& options = {});
  static std::unique_ptr<SharedMem> createPosix(uint32_t size);

  // The per-user temporary directory: the process layer installs its
  // os::getUserTmpDir (the suffix is always null here). Without a hook it is
  // "/tmp/.<path component>-<euid>", made private and checked to be the
  // effective user's own real directory. Null restores the default.
  using UserTmpDirFn = void (*)(DString& out, const char* suffix);
  static void setUserTmpDirHook(UserTmpDirFn fn);
  static void getUserTmpDir(DString& out);

 protected:
  explicit SharedMem(uint32_t size);

  uint8_t* data_ = nullptr;
  uint32_t size_;
  uint64_t sequence_;
  bool readOnly_ = false;
};

class SharedMemPosix : public SharedMem {
 public:
  // Creates and maps a new segment (mode 0600) with its lock file.
  explicit SharedMemPosix(uint32_t size);
  // Maps what a received handle describes (type kPosix), see
  // SharedMemReceiveOptions.
  SharedMemPosix(const SharedMemHandle& handle, const SharedMemReceiveOptions& options);
  // Maps `size` bytes at `offset` of an existing file (the caller's own
  // path; the last component is not followed when it is a link).
  SharedMemPosix(const char* path, uint64_t offset, uint32_t size);
  // Unmaps; the creator also unlinks the name and drops the lock file.
  ~SharedMemPosix() override;

  SharedMemHandle getHandle() const override;

  const char* name() const { return name_.c_str(); }
  bool isFile() const { return isFile_; }
  uint64_t offset() const { return offset_; }

  // The cleaning pass that the first creation in a process runs: removes
  // every segment whose lock file is not held. Exceptions end it silently.
  static void cleanStaleSegments();

 private:
  // With `trust` (a received handle): opened as the options say and refused
  // unless they trust it.
  void open(bool create, int dirFd, const char* leaf,
            const SharedMemReceiveOptions* trust = nullptr);
  void map();
  // Opens the existing segment or file by its name and maps it; a failure
  // releases everything before it is rethrown.
  void openByNameAndMap(const SharedMemReceiveOptions* trust = nullptr);
  void release() noexcept;

  String name_;
  bool isFile_ = false;
  uint64_t offset_ = 0;
  uint64_t pageOffset_ = 0;
  int fd_ = -1;
  bool ownsFd_ = true;
  // Creator only.
  int lockFd_ = -1;
  String lockPath_;
  String unlinkName_;
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
};

class SharedMemSysV : public SharedMem {
 public:
  // Creates and attaches a new segment (mode 0600) with its marker; with
  // `perm`, the segment's owner, group and mode are set from it.
  explicit SharedMemSysV(uint32_t size, const struct ipc_perm* perm = nullptr);
  // Attaches a received segment (type kSysV), see SharedMemReceiveOptions;
  // id 0xFFFFFFFF throws Exception "Bad SharedMemSysV id %d".
  SharedMemSysV(const SharedMemHandle& handle, const SharedMemReceiveOptions& options);
  ~SharedMemSysV() override;

  // Logs "sending %d size %#x".
  SharedMemHandle getHandle() const override;

  int id() const { return id_; }

  // The cleaning pass of the first creation in a process: removes segments
  // of this user whose marker is here, that nobody has attached and whose
  // creating process is gone.
  static void cleanStaleSegments();

 private:
  void attach(const SharedMemReceiveOptions* trust = nullptr);
  void release() noexcept;

  int id_ = -1;
  int removeId_ = -1;
  String markerPath_;
  void* address_ = nullptr;
};

}  // namespace plat
