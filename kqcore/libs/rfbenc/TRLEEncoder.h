// TRLE (encoding 15): 16x16 tiles written straight into the rectangle, with
// palette reuse between the tiles of one rectangle.
#pragma once

#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/XrleCallback.h"
#include "kqcore/libs/rfbenc/XrleCoder.h"

namespace rfb {

class TRLEEncoder : public Encoder, public XrleCallback {
 public:
  TRLEEncoder(EncoderCallback* callback, int encoding);
  void writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                     PixelBuffer* nativePb) override;
  void reset() override;

 private:
  XrleCoder coder_;
};

}  // namespace rfb
