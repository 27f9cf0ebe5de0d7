/*
 * Reads a cursor image into a fresh framebuffer and takes its hotspot from the rectangle's x and
 * y. The fields are assigned after all reading, so a read that throws leaves the previous shape
 * whole.
 */
#include "tools/refviewer/CursorShape.h"

#include <vector>

#include "kqcore/base/rdr/InStream.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/RawDecoder.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

PixelFormat CursorShape::alphaFormat() {
  PixelFormat pf;
  pf.bpp = 32;
  pf.depth = 32;
  pf.bigEndian = false;
  pf.redShift = 0;
  pf.greenShift = 8;
  pf.blueShift = 16;
  pf.alphaShift = 24;
  return pf;
}

void CursorShape::readClassic(const Rect& rect, rdr::InStream& in, const PixelFormat& pf) {
  Framebuffer shape(rect.w, rect.h);
  std::vector<uint8_t> rowBuffer;
  RawDecoder::readPixels(Rect{0, 0, rect.w, rect.h}, in, pf, shape, rowBuffer);
  int maskRow = (rect.w + 7) / 8;
  std::vector<uint8_t> mask(static_cast<size_t>(maskRow));
  for (int y = 0; y < rect.h; y++) {
    const uint8_t* bits = in.readBytes(mask.data(), maskRow);
    for (int x = 0; x < rect.w; x++) {
      // Column 9 is bit 6 of byte 1, so 0x40 there makes it opaque. A masked-out pixel keeps its
      // colour with alpha 0.
      bool opaque = (bits[x / 8] >> (7 - x % 8)) & 1;
      uint32_t p = shape.at(x, y) & 0xFFFFFF;
      shape.set(x, y, opaque ? p | 0xFF000000 : p);
    }
  }
  image = std::move(shape);
  hotX = rect.x;
  hotY = rect.y;
  encoding = encoding::kCursor;
  subEncoding = 0;
}

void CursorShape::readAlpha(const Rect& rect, int cursorEncoding, rdr::InStream& in,
                            const DecoderTable& decoders) {
  int sub = int(in.readU32());
  // CopyRect has a decoder, but here its source would be the new, blank shape.
  Decoder* decoder = sub == encoding::kCopyRect ? nullptr : decoders.find(sub);
  if (!decoder)
    throw ViewerError(ViewerError::Kind::Unsupported,
                      "cursor image in unsupported encoding " + encodingName(sub));
  Framebuffer shape(rect.w, rect.h, 0);
  decoder->decode(Rect{0, 0, rect.w, rect.h}, in, alphaFormat(), shape);
  image = std::move(shape);
  hotX = rect.x;
  hotY = rect.y;
  encoding = cursorEncoding;
  subEncoding = sub;
}

}  // namespace refviewer
