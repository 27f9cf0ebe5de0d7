// Writes a new version of a file: the data goes to a temporary file beside
// the target, which replaces the target only on commit. Destroyed without a
// commit, the target stays untouched and the temporary file is removed.
#pragma once

#include "kqcore/base/plat/TransactedFile.h"
#include "kqcore/base/rdr/FileOutStream.h"

namespace rdr {

class TransactedFileOutStream : public FileOutStream {
 public:
  // The flags of plat::TransactedFile (kAppend, kPrivate, kNoThrow).
  TransactedFileOutStream(const char* path, int flags = 0);
  ~TransactedFileOutStream() override;

  // Flushes, closes and puts the file in place. Writing afterwards throws.
  void commit();

  // This writer's own temporary file; empty once committed.
  const char* tempPath() const noexcept { return transaction.tempPath(); }

 private:
  plat::TransactedFile transaction;
};

}  // namespace rdr
