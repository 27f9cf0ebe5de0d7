#include "kqcore/base/rdr/ZlibOutStream.h"

#include <zlib.h>

#include <memory>

namespace rdr {

ZlibOutStream::ZlibOutStream(OutStream* os, int bufSize, int level, bool raw)
    : underlying(os),
      bufferSize(bufSize > 0 ? bufSize : kDefaultBufferSize),
      lastFlush(Z_FULL_FLUSH) {
  std::unique_ptr<z_stream> z(new z_stream());
  if (deflateInit2(z.get(), level, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw plat::Exception("ZlibOutStream: deflateInit failed");
  zs = z.release();
  buffer = new uint8_t[size_t(bufferSize)];
  ptr = buffer;
  end = buffer + bufferSize;
}

ZlibOutStream::~ZlibOutStream() {
  deflateEnd(zs);
  delete zs;
  delete[] buffer;
}

void ZlibOutStream::compress(int flushMode) {
  if (!underlying) throw plat::Exception("ZlibOutStream: no underlying stream");
  // Right after a flush of the same or a stronger kind there is nothing to
  // emit.
  if (ptr == buffer && lastFlush >= flushMode) return;
  zs->next_in = buffer;
  zs->avail_in = unsigned(ptr - buffer);
  for (;;) {
    if (underlying->nSpace() < 6) underlying->overrun(6, 1);
    uint8_t* out = underlying->getPtr();
    zs->next_out = out;
    zs->avail_out = unsigned(underlying->nSpace());
    int rc = deflate(zs, flushMode);
    // Z_BUF_ERROR only says that this call could make no progress.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw plat::Exception("ZlibOutStream: deflate failed");
    underlying->setptr(zs->next_out);
    if (zs->avail_in == 0 && (zs->avail_out > 0 || rc == Z_BUF_ERROR)) break;
  }
  offset = addPos(offset, int(ptr - buffer));
  ptr = buffer;
  lastFlush = flushMode;
}

void ZlibOutStream::syncFlush(bool full) {
  compress(full ? Z_FULL_FLUSH : Z_SYNC_FLUSH);
}

void ZlibOutStream::flush() {
  compress(Z_SYNC_FLUSH);
  underlying->flush();
}

int ZlibOutStream::overrun(int itemSize, int nItems) {
  if (itemSize > bufferSize) throw plat::Exception("ZlibOutStream overrun: max itemSize exceeded");
  compress(Z_NO_FLUSH);
  int fit = int(end - ptr) / itemSize;
  return fit < nItems ? fit : nItems;
}

void ZlibOutStream::reset() {
  offset = addPos(offset, int(ptr - buffer));
  ptr = buffer;
  resetState();
}

void ZlibOutStream::resetState() {
  deflateReset(zs);
  lastFlush = Z_FULL_FLUSH;
}

}  // namespace rdr
