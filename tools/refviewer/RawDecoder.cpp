#include "tools/refviewer/RawDecoder.h"

#include <bit>
#include <cstring>

#include "kqcore/base/rdr/InStream.h"

namespace refviewer {

namespace {

// Opaque pixels of host byte order, red at byte 2 or 0 and blue at the
// other, in runs of 8 pixels that the compiler vectorises (written so that
// it sees no byte swap, which SSE2 lacks); not inlined, so that the pointers
// stay unaliased.
template <bool RedFirst>
[[gnu::noinline]] void convertRow(const uint8_t* __restrict in, uint32_t* __restrict out,
                                  int width) {
  auto argb = [&](int x) {
    uint32_t v;
    std::memcpy(&v, in + 4 * x, 4);
    if constexpr (RedFirst) return 0xFF000000u | v;
    return 0xFF000000u | (v & 0x0000FF00u) | ((v >> 16) & 0xFFu) | ((v << 16) & 0x00FF0000u);
  };
  int x = 0;
  for (; x + 8 <= width; x += 8)
    for (int i = 0; i < 8; i++) out[x + i] = argb(x + i);
  for (; x < width; x++) out[x] = argb(x);
}

}  // namespace

void RawDecoder::decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) {
  readPixels(r, in, pf, fb, rowBuffer);
}

void RawDecoder::readPixels(const Rect& r, rdr::InStream& in, const PixelFormat& pf,
                            Framebuffer& fb, std::vector<uint8_t>& rowBuffer) {
  int bytes = pf.bytesPerPixel();
  rowBuffer.resize(size_t(r.w) * size_t(bytes));
  // 32 bpp with a byte per component, as most viewers ask: the components
  // are taken as they are, with nothing to scale.
  auto whole = [](int shift) { return shift % 8 == 0; };
  const bool byteComponents = pf.trueColour && bytes == 4 && pf.redMax == 255 &&
                              pf.greenMax == 255 && pf.blueMax == 255 && whole(pf.redShift) &&
                              whole(pf.greenShift) && whole(pf.blueShift) &&
                              (pf.alphaShift < 0 || whole(pf.alphaShift));
  for (int y = r.y; y < r.y + r.h; y++) {
    const uint8_t* row = in.readBytes(rowBuffer.data(), int(rowBuffer.size()));
    if (!byteComponents) {
      for (int x = 0; x < r.w; x++)
        fb.set(r.x + x, y, pf.toArgb(pf.pixelFromBytes(row + x * bytes)));
      continue;
    }
    const int rs = pf.redShift, gs = pf.greenShift, bs = pf.blueShift;
    const int as = pf.alphaShift < 0 ? 0 : pf.alphaShift;
    const uint32_t opaque = pf.alphaShift < 0 ? 0xFF000000u : 0, alpha = opaque ? 0 : 0xFFu;
    const bool swap = pf.bigEndian != (std::endian::native == std::endian::big);
    uint32_t* out = fb.rowFrom(r.x, y);
    // The two usual layouts with their shifts known, which the compiler
    // turns into vector steps; any other layout a pixel at a time.
    if (!swap && opaque && gs == 8 && rs == 16 && bs == 0) {
      convertRow<true>(row, out, r.w);
    } else if (!swap && opaque && gs == 8 && rs == 0 && bs == 16) {
      convertRow<false>(row, out, r.w);
    } else {
      for (int x = 0; x < r.w; x++) {
        uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        if (swap) v = __builtin_bswap32(v);
        out[x] = opaque | ((v >> as) & alpha) << 24 | ((v >> rs) & 0xFF) << 16 |
                 ((v >> gs) & 0xFF) << 8 | ((v >> bs) & 0xFF);
      }
    }
  }
}

}  // namespace refviewer
