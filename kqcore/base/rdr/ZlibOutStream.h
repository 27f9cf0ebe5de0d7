// Deflates what is written to it into an underlying stream. Every flush ends
// with a sync flush, so the peer's inflater can decode all data written so
// far; the deflate history spans all flushes unless reset.
#pragma once

#include <memory>

#include "kqcore/base/rdr/OutStream.h"

struct z_stream_s;

namespace rdr {

class ZlibSmallBlockDeflater;

class ZlibOutStream : public OutStream {
 public:
  static constexpr int kDefaultBufferSize = 16384;
  // Who deflates: zlib, or ZlibSmallBlockDeflater for output that is
  // flushed every few hundred bytes (a zlib stream as well, never raw).
  enum class Deflater { kZlib, kSmallBlocks };

  // bufferSize 0 (or less): 16384. raw: bare deflate data without the zlib
  // header and checksum.
  explicit ZlibOutStream(OutStream* underlying = nullptr, int bufferSize = 0, int level = -1,
                         bool raw = false, Deflater deflater = Deflater::kZlib);
  ~ZlibOutStream() override;

  void setUnderlying(OutStream* os) noexcept { underlying = os; }
  OutStream* getUnderlying() const noexcept { return underlying; }
  // Compresses the buffer with a sync flush (full: a full flush, after
  // which decoding can start here without the earlier history).
  void syncFlush(bool full);
  // Drops the unflushed input (still counted by length) and starts a new
  // deflate stream.
  void reset();
  // Starts a new deflate stream, keeping the buffered input.
  void resetState();

  int length() override { return addPos(offset, int(ptr - buffer)); }
  void flush() override;
  OutStream* bottomStream() override { return underlying ? underlying->bottomStream() : this; }
  int spaceAvailable() override { return underlying ? underlying->spaceAvailable() / 2 : 0; }
  bool shutdownWrite() override { return underlying && underlying->shutdownWrite(); }
  int overrun(int itemSize, int nItems) override;

 private:
  void compress(int flushMode);
  void deflateAll(int flushMode);

  OutStream* underlying;
  // One of the two.
  z_stream_s* zs = nullptr;
  std::unique_ptr<ZlibSmallBlockDeflater> fixed;
  int bufferSize;
  int offset = 0;
  int lastFlush;
  uint8_t* buffer;
};

}  // namespace rdr
