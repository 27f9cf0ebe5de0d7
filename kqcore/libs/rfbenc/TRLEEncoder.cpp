/*
 * Delegates to a tile coder whose three flags allow palette reuse, clear the palettes before each
 * rectangle and leave filtering off.
 */
#include "kqcore/libs/rfbenc/TRLEEncoder.h"

namespace rfb {

TRLEEncoder::TRLEEncoder(EncoderCallback* cb, int enc)
    : Encoder(cb, enc), coder_(this, cb, 16, true, true, false) {}

void TRLEEncoder::writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb, PixelBuffer*) {
  checkSource(r, pb);
  coder_.writeRect(r, os, pb);
}

void TRLEEncoder::reset() {
  coder_.reset();
}

}  // namespace rfb
