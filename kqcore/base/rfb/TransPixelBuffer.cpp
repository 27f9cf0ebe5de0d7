/*
 * Serves a source buffer's pixels in a target format. The setters store their input and, once a
 * source is set, run chooseTranslation, which picks a translator and fills table_ and inPF_ to
 * suit it; a null translator means source and target pixels are the same. getImage then runs that
 * translator over the requested rect, and getPixels does so into a scratch frame. Translator,
 * table, inPF_ and format_ must fit together, so a change of format or map has to go through a new
 * choice before the next read. Reads need a source.
 */
#include "kqcore/base/rfb/TransPixelBuffer.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"

namespace rfb {

namespace {

// A refused choice leaves no translator; the source goes too, so that its
// pixels are never handed out as if they were in the target format.
void chooseOrDropSource(TransPixelBuffer& buffer, PixelBuffer*& source, Rect& rect) {
  try {
    buffer.chooseTranslation();
  } catch (plat::Exception&) {
    // Both references are the buffer's own source_ and rect_, so the buffer is already empty when
    // the caller sees the exception.
    source = nullptr;
    rect = Rect();
    throw;
  }
}

}  // namespace

// Spreads n levels evenly over 0..255 with rounding: for n = 6, level 1 is (255 + 2) / 5 = 51. An
// index outside the cube leaves the entry as it was.
void ColorCubeOrth::getColour(uint32_t index, ColourEntry* c) const {
  if (size() <= 0 || index >= uint32_t(size())) return;
  auto level = [](int k, int n) -> uint32_t {
    return n == 1 ? 0 : uint32_t((k * 255 + (n - 1) / 2) / (n - 1));
  };
  int i = int(index);
  int b = i % nBlue_, t = i / nBlue_;
  int g = t % nGreen_, r = t / nGreen_;
  c->r = level(r, nRed_);
  c->g = level(g, nGreen_);
  c->b = level(b, nBlue_);
}

// Rounds each channel to its nearest level: with 6 levels, 153 gives (5 * 153 + 127) / 255 = 3. In
// a cube with sides of 0, 255 gives (-255 + 127) / 255, which truncates to 0, so the index is 0.
uint32_t ColorCubeOrth::lookup(const ColourEntry& c) const {
  int rI = ((nRed_ - 1) * int(c.r) + 127) / 255;
  int gI = ((nGreen_ - 1) * int(c.g) + 127) / 255;
  int bI = ((nBlue_ - 1) * int(c.b) + 127) / 255;
  return uint32_t((rI * nGreen_ + gI) * nBlue_ + bI);
}

TransPixelBuffer::TransPixelBuffer(bool channelTables16)
    : PixelBuffer(PixelFormat(), Rect(), nullptr), channelTables16_(channelTables16) {}

// The table builders leave their allocation in table_ through its address; it is freed here.
TransPixelBuffer::~TransPixelBuffer() {
  delete[] table_;
}

void TransPixelBuffer::setSource(PixelBuffer* source) {
  if (!source) {
    source_ = nullptr;
    rect_ = Rect();
    return;
  }
  // A refused source was dropped, so source_ is null and the next source is examined even if its
  // format equals lastSourcePF_.
  bool choose = !source_ || source->getPF() != lastSourcePF_;
  source_ = source;
  rect_ = source->getRect();
  if (!choose) return;
  chooseOrDropSource(*this, source_, rect_);
  lastSourcePF_ = source->getPF();
}

void TransPixelBuffer::setPF(const PixelFormat& pf) {
  if (pf == format_) return;
  format_ = pf;
  if (source_) chooseOrDropSource(*this, source_, rect_);
}

// The map is kept by pointer and must outlive its use here. Passing the same pointer again still
// makes a new choice, which rebuilds the table from the map's current entries.
void TransPixelBuffer::setColourMap(const ColourMap* cm) {
  targetCM_ = cm;
  if (source_) chooseOrDropSource(*this, source_, rect_);
}

void TransPixelBuffer::setLimitPF(const PixelFormat& pf) {
  if (pf.trueColour) limitPF_ = std::make_unique<PixelFormat>(pf);
}

const ColourMap* TransPixelBuffer::getColourMap() const {
  if (targetCM_) return targetCM_;
  if (cube_) return cube_.get();
  return source_ ? source_->getColourMap() : nullptr;
}

void TransPixelBuffer::chooseTranslation() {
  PLAT_ASSERT(source_);
  const PixelFormat inPF = source_->getPF();
  const PixelFormat& pf = format_;
  PLAT_ASSERT(inPF.isValid());
  PLAT_ASSERT(pf.isValid());
  // Cleared first, so that an early return means reading the source directly and getColourMap
  // below cannot return an old cube.
  cube_.reset();
  translator_ = nullptr;
  inPF_ = inPF;

  const int outIdx = pf.bpp / 8 - 1;
  const int inBpp = inPF.bpp;
  const bool useLookup = inBpp < 16 || (inBpp == 16 && !channelTables16_);
  // Lookup tables exist for 8 and 16 bpp input only.
  auto checkLookupSource = [&]() {
    if (inBpp > 16) throw plat::Exception(0, "Unsupported colour-map source: %d bpp", inBpp);
  };
  // Channel tables read pixels in host order; a big-endian source whose
  // channels are whole bytes is the same memory as its little-endian twin.
  auto channelFormat = [&]() {
    PixelFormat native = inPF;
    if (!native.isNativeEndian() && !native.toNativeEndian())
      throw plat::Exception(0, "Unsupported big-endian source: %d bpp", inBpp);
    return native;
  };
  const int lookupIdx = inBpp == 8 ? 0 : 1;
  const int channelIdx = inBpp == 16 ? 0 : inBpp == 24 ? 1 : 2;
  const PixelFormat* limit = limitPF_.get();

  if (pf.trueColour) {
    const bool limitAllows = !limit || limit->depth >= pf.depth;
    if (inPF == pf && limitAllows) return;
    if (inBpp == 32 && pf.bpp == 24) {
      // Reversing the byte order shows which target the reordering serves. On a little-endian host
      // shifts 16, 8, 0 become 8, 16, 24, and dropping the low byte makes them 0, 8, 16.
      PixelFormat cand = inPF;
      cand.bigEndian = !cand.bigEndian;
      if (cand.toNativeEndian()) {
        cand.bpp = 24;
        cand.redShift -= 8;
        cand.greenShift -= 8;
        cand.blueShift -= 8;
        if (cand.alphaMax) cand.alphaShift -= 8;
        if (pf == cand && limitAllows) {
          translator_ = reorder32to24;
          return;
        }
      }
    }
    if (inBpp == 24 && pf.bpp == 32) {
      PixelFormat cand = inPF;
      cand.bigEndian = !cand.bigEndian;
      if (cand.toNativeEndian()) {
        cand.bpp = 32;
        if (pf == cand && limitAllows) {
          translator_ = reorder24to32;
          return;
        }
      }
    }
    if (inBpp == 32 && pf.bpp == 32 && inPF.isByteAligned()) {
      PixelFormat cand = inPF;
      if (cand.toNativeEndian()) {
        // Exchanges bytes 0 and 2 and keeps 1 and 3: shift 16 becomes 0, 0 becomes 16, while 8 and
        // 24 stay.
        auto swap = [](uint8_t s) { return uint8_t(24 - ((s + 8) & 31)); };
        cand.redShift = swap(cand.redShift);
        cand.greenShift = swap(cand.greenShift);
        cand.blueShift = swap(cand.blueShift);
        cand.alphaShift = swap(cand.alphaShift);
        // Without alpha the shift means nothing, so it must not make the comparison fail.
        if (!cand.alphaMax) cand.alphaShift = pf.alphaShift;
        if (pf == cand && limitAllows) {
          translator_ = swapOuterBytes32;
          return;
        }
      }
    }
    if (!inPF.trueColour) {
      checkLookupSource();
      buildLookupTable[outIdx](&table_, inPF, source_->getColourMap(), pf, nullptr, limit);
      translator_ = translateByLookup[lookupIdx][outIdx];
    } else if (useLookup) {
      buildLookupTable[outIdx](&table_, inPF, nullptr, pf, nullptr, limit);
      translator_ = translateByLookup[lookupIdx][outIdx];
    } else {
      PixelFormat channelPF = channelFormat();
      buildChannelTables[outIdx](&table_, channelPF, pf, limit);
      translator_ = byteChannelTranslator(channelPF, pf, limit);
      if (!translator_) translator_ = translateByChannels[channelIdx][outIdx];
      // getImage hands inPF_ to the translator, so it must be the format the table was built for.
      inPF_ = channelPF;
    }
    return;
  }

  // Palette target; the limit plays no part.
  if (!inPF.trueColour) {
    // Indices pass through unchanged, and getColourMap then reports the source's own map.
    if (inBpp == pf.bpp && !targetCM_) return;
    checkLookupSource();
    buildLookupTable[outIdx](&table_, inPF, source_->getColourMap(), pf, getColourMap(), nullptr);
    translator_ = translateByLookup[lookupIdx][outIdx];
    return;
  }
  // Finds the largest n whose cube fits the palette: depth 8 gives 6, as 216 <= 256 < 343. Depth 1
  // has 2 entries and gives an empty cube.
  int m = 1 << pf.depth;
  int n = 0;
  if (m >= 3) {
    n = 1;
    while ((n + 1) * (n + 1) * (n + 1) <= m) n++;
  }
  cube_ = std::make_unique<ColorCubeOrth>(n, n, n);
  if (useLookup) {
    buildLookupTable[outIdx](&table_, inPF, source_->getColourMap(), pf, getColourMap(), nullptr);
    translator_ = translateByLookup[lookupIdx][outIdx];
    return;
  }
  PixelFormat channelPF = channelFormat();
  inPF_ = channelPF;
  const ColourMap* cm = getColourMap();
  if (cm->isOrthogonal()) {
    buildPaletteChannelTables[outIdx](&table_, channelPF, pf, cm, nullptr, nullptr);
    translator_ = translateByChannels[channelIdx][outIdx];
  } else {
    // Such a map cannot be indexed by adding up channel shares, so the channels select a cube cell
    // and the cell's colour is looked up in the map.
    buildPaletteChannelTables[outIdx](&table_, channelPF, pf, cm, cube_.get(), nullptr);
    translator_ = translateByChannelsToPalette[channelIdx][outIdx];
  }
}

void TransPixelBuffer::getImage(void* out, const Rect& r, int outStride) {
  PLAT_ASSERT(source_);
  if (!translator_) {
    source_->getImage(out, r, outStride);
    return;
  }
  int stride = 0;
  const uint8_t* in = source_->getPixels(r, &stride);
  translator_(table_, inPF_, in, stride, format_, out, outStride ? outStride : r.width(), r.width(),
              r.height());
}

const uint8_t* TransPixelBuffer::getPixels(const Rect& r, int* stride) {
  PLAT_ASSERT(source_);
  if (!translator_) return source_->getPixels(r, stride);
  if (!scratch_) scratch_ = std::make_unique<ManagedPixelBuffer>(format_, Rect());
  scratch_->setPF(format_);
  // Every request is translated over the whole scratch frame, so its old
  // pixels need no clearing, and a frame large enough is kept: a resize
  // would reallocate and clear it for each new tile size.
  const Rect want(0, 0, r.width(), r.height());
  if (scratch_->getRect() != want) {
    // Widened before multiplying, so that a large rect does not overflow int.
    const int64_t need = want.isEmpty() ? 0 : int64_t(format_.bpp / 8) * want.area();
    int64_t capacity = scratch_->capacity();
    uint8_t* frame = scratch_->takeData();
    if (need > capacity) {
      delete[] frame;
      frame = new uint8_t[size_t(need)];
      capacity = need;
    }
    scratch_->adoptData(frame, capacity, want);
  }
  int s = 0;
  uint8_t* p = scratch_->getPixelsRW(scratch_->getRect(), &s);
  // An empty request has no pixels and returns null.
  if (p) getImage(p, r, s);
  if (stride) *stride = s;
  return p;
}

void TransPixelBuffer::prepareRegion(const Region& region) {
  if (source_) source_->prepareRegion(region);
}

}  // namespace rfb
