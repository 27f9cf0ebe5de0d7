// JPEG (encoding 21): each rectangle as one baseline JPEG image of the
// server's own frame, so that the image keeps full colour precision
// whatever the viewer's pixel format.
#pragma once

#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/JpegCompressor.h"

namespace rfb {

class JpegEncoder : public Encoder {
 public:
  // jrle: the compressor of JRLE's JPEG runs (no JFIF marker).
  JpegEncoder(EncoderCallback* callback, int encoding, bool jrle = false);

  // Whole cells of a 16x16 grid at origin: the image's blocks.
  void alignRegion(Region& region, const Point& origin) override;
  bool writesBands() const override { return false; }
  void writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                     PixelBuffer* nativePb) override;
  // u16 id; id 1 is followed by the u32 quality (0 to 100).
  bool processConfig(rdr::InStream& is) override;

  JpegCompressor& compressor() noexcept { return compressor_; }

  static constexpr int kConfigQuality = 1;

 private:
  JpegCompressor compressor_;
};

}  // namespace rfb
