// ZRLE2 (encoding 24): 64x64 tiles, each sent raw (filtered unless flat), through one
// zstd stream that lasts until reset. ZstdLevel 0 lets the level follow the
// viewer's pixel size; the fast levels get a wider window for 16 and 32 bits.
#pragma once

#include "kqcore/base/rdr/ZstdOutStream.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/RewindableMemOutStream.h"
#include "kqcore/libs/rfbenc/XrleCallback.h"
#include "kqcore/libs/rfbenc/XrleCoder.h"

namespace rfb {

class ZRLE2Encoder : public Encoder, public XrleCallback {
 public:
  ZRLE2Encoder(EncoderCallback* callback, int encoding, bool lengthPrefix = false);
  static std::unique_ptr<Encoder> create(EncoderCallback* callback, int encoding);

  void writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                     PixelBuffer* nativePb) override;
  void reset() override;

  int compressionLevel() const noexcept { return currentLevel_; }
  const rdr::ZstdOutStream& stream() const noexcept { return zstd_; }

 private:
  void applyWindow();

  const int configuredLevel_;
  int currentLevel_;
  rdr::ZstdOutStream zstd_;
  RewindableMemOutStream mem_;
  XrleCoder coder_;
  const bool lengthPrefix_;
};

}  // namespace rfb
