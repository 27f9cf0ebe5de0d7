/*
 * Splits a rectangle into bands of tiles, prices each tile twice with a lossless analyser, at
 * native and at quantised colours, and joins neighbours of one kind into runs. Each run goes out
 * behind a small header through the JPEG or the ZRLE encoder. The two translating buffers are
 * shared state: they must be pointed at the current source before a tile is priced or a run
 * written.
 */
#include "kqcore/libs/rfbenc/JrleEncoder.h"

#include <algorithm>

#include "kqcore/base/rdr/NullOutStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"

namespace rfb {

namespace {

// What a JrleReducedFormat that names no format stands for: 15 bits.
const PixelFormat kFallbackReduced(16, 15, false, true, 31, 31, 31, 10, 5, 0);

PixelFormat reducedFromParameter() {
  PixelFormat pf;
  const char* text = jrleReducedFormat.c_str();
  if (!text || !pf.parse(text)) pf = kFallbackReduced;
  return pf;
}

// b bits per channel, blue lowest, in 32-bit pixels.
PixelFormat quantisedFormat(int b) {
  int max = (1 << b) - 1;
  return PixelFormat(32, 3 * b, false, true, max, max, max, 2 * b, b, 0);
}

// The saving a tile must exceed to become JPEG. It grows with depth: 50 at depth 16, (2400 - 1596)
// / 8 + 50 = 150 at depth 24.
int costThreshold(int depth) {
  return depth <= 16 ? (50 * depth + 8) / 16 : (100 * depth - 1596) / 8 + 50;
}

}  // namespace

JrleEncoder::JrleEncoder(EncoderCallback* callback, int)
    : Encoder(callback, kEncodingJRLE),
      jpeg_(callback, kEncodingJPEG, true),
      zrle_(callback, kEncodingZRLE, true, 64, false, false),
      analyser_(&analyseOnly_, callback, kTile, true, true, false),
      reducedPF_(reducedFromParameter()) {
  if (reducedPF_.trueColour) reduced_.setLimitPF(reducedPF_);
}

void JrleEncoder::alignRegion(Region& region, const Point& origin) {
  jpeg_.alignRegion(region, origin);
}

void JrleEncoder::reset() {
  zrle_.reset();
}

// The sink only satisfies the interface; the cost is read at once, before the next tile is
// analysed.
int JrleEncoder::costOf(const Rect& t, PixelBuffer* pb) {
  rdr::NullOutStream sink;
  analyser_.writeRect(t, &sink, pb);
  return analyser_.tileInfo().cost;
}

JrleEncoder::Kind JrleEncoder::chooseKind(const Rect& t, PixelBuffer* nativePb) {
  int d = nativePb->getPF().depth;
  if (d < 9 || !XrleCoder::canCode(nativePb->getPF())) return kZrle;
  int costNative = costOf(t, nativePb);
  int costQuant = costOf(t, &quantiser_);
  // Strictly less, so a tie stays lossless: at depth 24 a native cost of 1000 needs a quantised
  // cost below 850.
  return costQuant < costNative - costThreshold(d) ? kJpeg : kZrle;
}

void JrleEncoder::writeRun(const Rect& run, Kind kind, rdr::OutStream* os, PixelBuffer* pb,
                           PixelBuffer* nativePb) {
  // The header has no height; it follows from the band, which may be cut at the bottom.
  os->writeU16(uint16_t(run.width()));
  os->writeU8(kind);
  if (kind == kZrle)
    zrle_.writeRectData(run, os, &reduced_, nativePb);
  else
    jpeg_.writeRectData(run, os, pb, nativePb);
}

void JrleEncoder::writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                                PixelBuffer* nativePb) {
  checkSource(r, nativePb);
  int d = nativePb->getPF().depth;
  // Depth 24 gives 4 bits per channel, depth 16 gives 3.
  int b = (d + 5) / 6;
  quantiser_.setPF(quantisedFormat(std::max(b, 1)));
  quantiser_.setSource(nativePb);
  reduced_.setPF(pb->getPF());
  reduced_.setColourMap(pb->getColourMap());
  reduced_.setSource(nativePb);

  for (int y = r.tl.y; y < r.br.y; y += kTile) {
    int bottom = std::min(y + kTile, r.br.y);
    Rect run;
    bool haveRun = false;
    Kind runKind = kZrle;
    for (int x = r.tl.x; x < r.br.x; x += kTile) {
      Rect tile(x, y, std::min(x + kTile, r.br.x), bottom);
      Kind kind = chooseKind(tile, nativePb);
      // Runs end with their band: tiles JPEG, JPEG, ZRLE over 48 columns give widths 32 and 16.
      if (haveRun && kind == runKind) {
        run.br.x = tile.br.x;
        continue;
      }
      if (haveRun) writeRun(run, runKind, os, pb, nativePb);
      run = tile;
      runKind = kind;
      haveRun = true;
    }
    if (haveRun) writeRun(run, runKind, os, pb, nativePb);
  }
}

}  // namespace rfb
