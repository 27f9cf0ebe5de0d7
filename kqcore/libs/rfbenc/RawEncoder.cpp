#include "kqcore/libs/rfbenc/RawEncoder.h"

#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rfb/PixelBuffer.h"

namespace rfb {

void RawEncoder::writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb, PixelBuffer*) {
  checkSource(r, pb);
  int rowBytes = r.width() * pb->bytesPerPixel();
  // One row at a time: a translating buffer then converts only a row.
  for (int y = r.tl.y; y < r.br.y; y++)
    os->writeBytes(pb->getPixels(Rect(r.tl.x, y, r.br.x, y + 1), nullptr), rowBytes);
}

}  // namespace rfb
