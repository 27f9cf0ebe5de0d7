// Writes a new version of a file under a temporary name beside it and puts it
// in place only on commit, so readers see the old or the new file, never a
// half-written one, also after a crash or power loss. Each writer has a
// temporary file of its own, so writers of one target never disturb each
// other: the last commit wins.
#pragma once

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/FilePtr.h"

namespace plat {

class TransactedFile : public FilePtr {
 public:
  // Temporary names are '<target>.tmp-' and eight random base-62 digits.
  static constexpr const char* kTempInfix = ".tmp-";

  // Creates a temporary name of its own for writing: exclusively and without
  // following a symbolic link; an existing entry is never touched, another
  // name is tried instead. The flags are those
  // of FilePtr::open (kAppend, kPrivate, kNoThrow). When the target exists the
  // temporary gets its permission bits, less group and other bits with
  // kPrivate; otherwise 0600 (kPrivate) or 0664, before the umask. A failure
  // to set the permissions is logged. Open failures throw SystemExceptionFmt
  // "Error opening \"%s\"" unless kNoThrow is given (the stream is then null).
  TransactedFile(const char* target, int flags);
  // Without a commit: closes the stream and removes the temporary file.
  ~TransactedFile();

  // Flushes ("fflush"), forces the data to disk ("fsync"), closes ("fclose"),
  // renames the temporary over the target ("fileRename(%s,%s)") and forces
  // the directory entry to disk (a failure there is only logged: the new
  // file is already in place). Does nothing without an open stream.
  void commit();

  // True when the last component of `path` has the form of a temporary name,
  // so that stores of many files can keep such names out of their own.
  static bool isTempName(const char* path);

  const char* targetPath() const noexcept { return target_.c_str(); }
  // Empty once committed, or when a kNoThrow open failed.
  const char* tempPath() const noexcept { return temp_.c_str(); }

 private:
  DString target_;
  DString temp_;
};

}  // namespace plat
