// Lock files: a file whose record lock (lockf) tells other processes that
// its owner is alive. Log source "LockFile".
#pragma once

#include <memory>

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"

namespace os {

class LockFile : private plat::NonCopyable {
 public:
  // Normal mode: opens or creates `path` (0600 when private, else 0644; a
  // symbolic link at the path is refused), takes the lock without waiting and
  // writes `contents`; when another process holds the lock nothing is held.
  // Test mode (`testOnly`): holds the descriptor only while another process
  // holds the lock; a missing file is not locked. Throws
  // plat::SystemExceptionFmt "open(%s)", plat::SystemException "fchmod" /
  // "lockf".
  LockFile(const char* path, const char* contents, bool testOnly, bool makePrivate);
  // Normal mode: unlinks the directory entry that still names the locked file
  // (also after a rename within its directory); then closes it.
  ~LockFile();

  // A lock file holding "<pid>\n", mode 0644.
  static std::unique_ptr<LockFile> createPidFile(const char* path);

  // Closes the descriptor, leaving the file in place.
  void release();
  // Normal mode: this object holds the lock. Test mode: another process does.
  bool isLocked() const { return fd_ != -1; }

 private:
  int fd_ = -1;
  plat::String path_;
};

}  // namespace os
