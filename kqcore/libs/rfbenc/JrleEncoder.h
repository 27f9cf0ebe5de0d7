// JRLE (encoding 22): a rectangle in bands of 16 rows, each band in runs
// of 16x16 tiles of one kind: photographic tiles as one JPEG image per run,
// synthetic ones as ZRLE tiles through one deflate stream, at the reduced
// colour precision of JrleReducedFormat. A tile is photographic when
// reducing its colours to a few bits per channel makes it much cheaper to
// code losslessly: it has many near-equal colours.
#pragma once

#include "kqcore/base/rfb/TransPixelBuffer.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/JpegEncoder.h"
#include "kqcore/libs/rfbenc/XrleCallback.h"
#include "kqcore/libs/rfbenc/XrleCoder.h"
#include "kqcore/libs/rfbenc/ZRLEEncoder.h"

namespace rfb {

class JrleEncoder : public Encoder {
 public:
  enum Kind : uint8_t { kJpeg = 0, kZrle = 1 };
  static constexpr int kTile = 16;

  // Always encoding 22, whatever number it was made for.
  JrleEncoder(EncoderCallback* callback, int encoding);

  void alignRegion(Region& region, const Point& origin) override;
  bool writesBands() const override { return false; }
  void writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                     PixelBuffer* nativePb) override;
  void reset() override;

  // The kind of tile t of nativePb (quantiser set up for nativePb).
  Kind chooseKind(const Rect& t, PixelBuffer* nativePb);
  // The effective format of the ZRLE runs, or a colour-map/none format
  // (trueColour false) when the parameter names none.
  const PixelFormat& reducedFormat() const noexcept { return reducedPF_; }

 private:
  // Analyses tiles without writing them.
  class AnalyseOnly : public XrleCallback {
   public:
    bool wantTile() override { return false; }
  };
  int costOf(const Rect& t, PixelBuffer* pb);
  void writeRun(const Rect& run, Kind kind, rdr::OutStream* os, PixelBuffer* pb,
                PixelBuffer* nativePb);

  JpegEncoder jpeg_;
  ZRLEEncoder zrle_;
  AnalyseOnly analyseOnly_;
  XrleCoder analyser_;
  TransPixelBuffer quantiser_;
  TransPixelBuffer reduced_;
  PixelFormat reducedPF_;
};

}  // namespace rfb
