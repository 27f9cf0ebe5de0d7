// ZRLE (encoding 16): 64x64 tiles through one deflate stream that lasts
// until reset. With MiniUpdates an update may stop at a byte budget: the
// output is measured in memory and cut back to the last whole tile row or
// tile, and the rest of the changed region is reported as not written.
#pragma once

#include "kqcore/base/rdr/ZlibOutStream.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/RewindableMemOutStream.h"
#include "kqcore/libs/rfbenc/XrleCallback.h"
#include "kqcore/libs/rfbenc/XrleCoder.h"

namespace rfb {

class ZRLEEncoder : public Encoder, public XrleCallback {
 public:
  // lengthPrefix: each rectangle's data starts with its u32 length (3.x).
  ZRLEEncoder(EncoderCallback* callback, int encoding, bool lengthPrefix = false, int tileSize = 64,
              bool reuseAllowed = false, bool resetPerRect = true);
  // The registry's factory: a length prefix for protocol 3.
  static std::unique_ptr<Encoder> create(EncoderCallback* callback, int encoding);

  bool writeRects(const Region& changed, PixelBuffer* pb, PixelBuffer* nativePb,
                  Region* written) override;
  bool writeRect(const Rect& r, PixelBuffer* pb, PixelBuffer* nativePb) override;
  // Not under MiniUpdates, whose budget counts per writeRects.
  bool writesBands() const override;
  void writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                     PixelBuffer* nativePb) override;
  void reset() override;

  // Writes r, or as much of it as fits in budget bytes of compressed data
  // (0: no limit); outRect (may be null) gets the part written. os is given
  // exactly when withHeader is false. True when all of r went out.
  bool writeBudgeted(const Rect& r, rdr::OutStream* os, PixelBuffer* pb, int budget, Rect* outRect,
                     bool withHeader);

  void tileRowStart() override;
  void tileStart() override;
  void tileEnd() override;
  void tileRowEnd() override;

 private:
  void rewindTo(int checkpoint);

  int rowCheckpoint_ = 0;
  int tileCheckpoint_ = 0;
  bool limited_ = false;
  bool partialRow_ = false;
  rdr::ZlibOutStream deflate_;
  RewindableMemOutStream mem_;
  XrleCoder coder_;
  const bool lengthPrefix_;
  // Nothing of the deflate stream has reached a decoder since it started.
  bool fresh_ = true;
};

}  // namespace rfb
