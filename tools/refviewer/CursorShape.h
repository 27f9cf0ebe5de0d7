// The pointer shape the server sends for the viewer to draw itself: the
// classic Cursor form (pixels and a bit mask) and the alpha form (a
// sub-encoding and an RGBA image written by that encoding).
#pragma once

#include <cstdint>

#include "tools/refviewer/DecoderTable.h"

namespace refviewer {

struct CursorShape {
  int hotX = 0;
  int hotY = 0;
  // 0xAARRGGBB; alpha 0 or 255 from the classic form's mask.
  Framebuffer image;
  // The encoding the shape came in (0 before any); for the alpha form also
  // the sub-encoding of its image.
  int encoding = 0;
  int subEncoding = 0;

  // The pixel format of the alpha form's image: 32 bits, red in the lowest
  // byte, then green, blue and alpha (bytes R, G, B, A on the wire).
  static PixelFormat alphaFormat();

  // Cursor (-239): rect gives hotspot and size; w x h pixels in pf, then
  // the mask, (w + 7) / 8 bytes a row, most significant bit first.
  void readClassic(const Rect& rect, rdr::InStream& in, const PixelFormat& pf);
  // CursorWithAlpha (-314, -311): u32 sub-encoding, then the image in
  // alphaFormat() decoded by that encoding's decoder from `decoders`.
  void readAlpha(const Rect& rect, int cursorEncoding, rdr::InStream& in,
                 const DecoderTable& decoders);
};

}  // namespace refviewer
