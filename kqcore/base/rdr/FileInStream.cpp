#include "kqcore/base/rdr/FileInStream.h"

#include "kqcore/base/plat/File.h"

namespace rdr {

FileInStream::FileInStream(const char* path, int flags) {
  rewindable = false;
  if (path) open(path, flags);
}

FileInStream::FileInStream(FILE* f, bool own) : file(f, own) {
  rewindable = false;
}

void FileInStream::open(const char* path, int flags) {
  file.open(path, plat::FilePtr::kRead, flags);
  // Data of an earlier file must not be mixed with the new one.
  offset = addPos(offset, int(end - buffer.data()));
  ptr = end = checkpointPtr = buffer.data();
  checkpointPos = pos();
}

int FileInStream::readData(uint8_t* buf, int length) {
  if (!file.isOpen()) throw plat::Exception("FileInStream: no file");
  return int(plat::fileRead(file.get(), buf, size_t(length)));
}

}  // namespace rdr
