/*
 * Passes buffered chunks to fwrite, which must take each one whole.
 */
#include "kqcore/base/rdr/FileOutStream.h"

namespace rdr {

FileOutStream::FileOutStream(const char* path, int flags)
    : BufferedNBOutStream(kDefaultBufferSize) {
  if (path) file.open(path, plat::FilePtr::kWrite, flags);
}

FileOutStream::FileOutStream(FILE* f, bool own)
    : BufferedNBOutStream(kDefaultBufferSize), file(f, own) {}

FileOutStream::~FileOutStream() {
  if (file.isOpen()) {
    try {
      // Only tried with a file attached, as writeData throws without one; no exception may leave
      // the destructor.
      flush();
    } catch (plat::Exception&) {
    }
  }
}

void FileOutStream::reset(FILE* f, bool own) {
  // Has to come before the replacement, or the pending bytes would end up in the new file.
  if (file.isOpen()) flush();
  file.reset(f, own);
}

int FileOutStream::writeData(const uint8_t* data, int length, bool) {
  if (!file.isOpen()) throw plat::Exception("FileOutStream: no file");
  if (fwrite(data, 1, size_t(length), file.get()) != size_t(length))
    throw plat::StdlibException("writing to file failed");
  return length;
}

}  // namespace rdr
