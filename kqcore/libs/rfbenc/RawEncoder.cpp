#include "kqcore/libs/rfbenc/RawEncoder.h"

#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rfb/PixelBuffer.h"

namespace rfb {

namespace {
// Every stream's window reaches at least this far once overrun has made
// room for an item.
constexpr int kDirectRowBytes = 16384;
}  // namespace

void RawEncoder::writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb, PixelBuffer*) {
  checkSource(r, pb);
  int rowBytes = r.width() * pb->bytesPerPixel();
  // One row at a time: a translating buffer then converts only a row, and
  // where the stream's window takes a whole row, straight into it.
  for (int y = r.tl.y; y < r.br.y; y++) {
    const Rect row(r.tl.x, y, r.br.x, y + 1);
    if (rowBytes <= kDirectRowBytes && os->nSpace() < rowBytes) os->overrun(rowBytes, 1);
    if (os->nSpace() >= rowBytes) {
      uint8_t* out = os->getPtr();
      pb->getImage(out, row);
      os->setptr(out + rowBytes);
    } else {
      os->writeBytes(pb->getPixels(row, nullptr), rowBytes);
    }
  }
}

}  // namespace rfb
