// Compresses what is written to it with zstd into an underlying stream.
// flush ends with a compressor flush, so the peer can decode everything
// written so far; one frame lasts until a level change or an explicit end.
#pragma once

#include <array>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/OutStream.h"

struct ZSTD_CCtx_s;

namespace rdr {

class ZstdOutStream : public OutStream {
 public:
  static constexpr int kDefaultBufferSize = 16384;

  // Compression parameters a user may set over those of the level; each
  // keeps the library's choice for the level until set.
  enum class Param {
    kWindowLog,
    kHashLog,
    kChainLog,
    kSearchLog,
    kMinMatch,
    kTargetLength,
    kStrategy,
    kCount
  };

  // bufferSize 0 (or less): 16384.
  explicit ZstdOutStream(OutStream* underlying = nullptr, int bufferSize = 0, int level = 3);
  ~ZstdOutStream() override;

  void setUnderlying(OutStream* os) noexcept { underlying = os; }
  OutStream* getUnderlying() const noexcept { return underlying; }
  // Compresses the buffer and flushes the compressor, ending the frame when
  // asked; true when data had been passed to the compressor since the last
  // flush.
  bool flushCompressed(bool endFrame);
  // A new level ends the current frame; it applies from the next one.
  void setCompressionLevel(int level);
  int getCompressionLevel() const noexcept { return level; }
  // Like a level change: a new value ends the current frame and applies
  // from the next one. 0 gives the choice back to the level. A value the
  // library refuses throws, and the stream keeps its previous one.
  void setParameter(Param p, int value);
  int getParameter(Param p) const noexcept { return params[size_t(p)]; }
  // Drops the unflushed input (still counted by length) and resets the
  // compressor.
  void reset();
  static int maxCompressionLevel();
  static int minCompressionLevel();
  // Zero-fill the input buffer before it is freed.
  void setWipe(bool on) noexcept { buffer.setWipe(on); }

  int length() override { return addPos(offset, int(ptr - buffer.data())); }
  void flush() override;
  OutStream* bottomStream() override { return underlying ? underlying->bottomStream() : this; }
  int spaceAvailable() override { return underlying ? underlying->spaceAvailable() / 2 : 0; }
  bool shutdownWrite() override { return underlying && underlying->shutdownWrite(); }
  int overrun(int itemSize, int nItems) override;

 private:
  void applyParameters();
  void compressBuffer();
  void resetContext();
  // After a level or parameter change.
  void endFrameForNewSettings();

  OutStream* underlying;
  int offset = 0;
  int level;
  ZSTD_CCtx_s* cctx;
  std::array<int, size_t(Param::kCount)> params{};
  plat::MBuf<unsigned char> buffer;
  bool pending = false;
};

}  // namespace rdr
