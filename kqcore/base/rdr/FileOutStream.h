// Buffered output (16384 bytes) to a file opened by path or to an open FILE.
#pragma once

#include <cstdio>

#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/rdr/BufferedOutStream.h"

namespace rdr {

class FileOutStream : public BufferedNBOutStream {
 public:
  // Opens path for writing (plat::FilePtr::open with mode kWrite and the
  // flags; "-" is standard output). A null path leaves it without a file.
  explicit FileOutStream(const char* path, int flags = 0);
  FileOutStream(FILE* file, bool own);
  // Flushes to an attached file (a failure is ignored); closes an owned one.
  ~FileOutStream() override;

  // Flushes what is buffered into the old file, then replaces it (closing
  // an owned one).
  void reset(FILE* file, bool own);
  bool isOpen() const noexcept { return file.isOpen(); }
  FILE* getFile() const noexcept { return file.get(); }

 protected:
  // The whole chunk, or StdlibException "writing to file failed".
  int writeData(const uint8_t* data, int length, bool wait) override;

  plat::FilePtr file;
};

}  // namespace rdr
