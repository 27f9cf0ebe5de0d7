// Buffered input from a file opened by path (or an open FILE). Not
// rewindable. The end of the file throws EndOfStream "End of file".
#pragma once

#include <cstdio>

#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/rdr/BufferedInStream.h"

namespace rdr {

class FileInStream : public BufferedInStream {
 public:
  // Opens path for reading (plat::FilePtr::open with mode kRead and the
  // flags; "-" is standard input). A null path leaves it unopened.
  explicit FileInStream(const char* path, int flags = 0);
  FileInStream(FILE* file, bool own);

  void open(const char* path, int flags = 0);
  bool isOpen() const noexcept { return file.isOpen(); }
  FILE* getFile() const noexcept { return file.get(); }

 protected:
  int readData(uint8_t* buf, int length) override;

  plat::FilePtr file;
};

}  // namespace rdr
