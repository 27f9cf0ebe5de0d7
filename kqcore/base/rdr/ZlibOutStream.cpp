/*
 * Gathers written bytes in a buffer and deflates them into the underlying stream when the buffer
 * runs full or a flush is asked for. overrun, syncFlush and flush all go through compress, which
 * feeds the buffer to one of two deflaters, adds its bytes to offset and empties it. An underlying
 * stream must be set before any of them runs.
 */
#include "kqcore/base/rdr/ZlibOutStream.h"

#include <zlib.h>

#include <memory>

#include "kqcore/base/rdr/ZlibSmallBlockDeflater.h"

namespace rdr {

ZlibOutStream::ZlibOutStream(OutStream* os, int bufSize, int level, bool raw, Deflater deflater)
    : underlying(os),
      bufferSize(bufSize > 0 ? bufSize : kDefaultBufferSize),
      lastFlush(Z_FULL_FLUSH) {
  if (deflater == Deflater::kSmallBlocks) {
    if (raw) throw plat::Exception("ZlibOutStream: the small-block deflater writes no raw data");
    fixed = std::make_unique<ZlibSmallBlockDeflater>(level);
  } else {
    // A throwing constructor runs no destructor, so the unique_ptr holds the state until
    // deflateInit2 has succeeded.
    std::unique_ptr<z_stream> z(new z_stream());
    if (deflateInit2(z.get(), level, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw plat::Exception("ZlibOutStream: deflateInit failed");
    zs = z.release();
  }
  buffer = new uint8_t[size_t(bufferSize)];
  ptr = buffer;
  end = buffer + bufferSize;
}

ZlibOutStream::~ZlibOutStream() {
  if (zs) deflateEnd(zs);
  delete zs;
  delete[] buffer;
}

void ZlibOutStream::compress(int flushMode) {
  if (!underlying) throw plat::Exception("ZlibOutStream: no underlying stream");
  // Right after a flush of the same or a stronger kind there is nothing to
  // emit.
  if (ptr == buffer && lastFlush >= flushMode) return;
  if (fixed) {
    fixed->write(buffer, size_t(ptr - buffer), *underlying);
    // Without a flush the deflater may keep its block open, to be continued by the next write.
    if (flushMode != Z_NO_FLUSH) fixed->flush(*underlying, flushMode == Z_FULL_FLUSH);
  } else {
    deflateAll(flushMode);
  }
  offset = addPos(offset, int(ptr - buffer));
  ptr = buffer;
  lastFlush = flushMode;
}

void ZlibOutStream::deflateAll(int flushMode) {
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
    // Input used up is not enough: a full output area may leave bytes pending in zlib, so another
    // round runs until space is left over or no progress is possible.
    if (zs->avail_in == 0 && (zs->avail_out > 0 || rc == Z_BUF_ERROR)) break;
  }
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
  // The buffer is empty now, so at least one item fits: with 16384 bytes, 5000 items of 4 give
  // 4096.
  int fit = int(end - ptr) / itemSize;
  return fit < nItems ? fit : nItems;
}

void ZlibOutStream::reset() {
  offset = addPos(offset, int(ptr - buffer));
  ptr = buffer;
  resetState();
}

void ZlibOutStream::resetState() {
  if (fixed)
    fixed->reset();
  else
    deflateReset(zs);
  // A new stream counts as just flushed, so flushing it while empty writes nothing, not even a
  // header.
  lastFlush = Z_FULL_FLUSH;
}

}  // namespace rdr
