#include "tools/refviewer/RawDecoder.h"

#include "kqcore/base/rdr/InStream.h"

namespace refviewer {

void RawDecoder::decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) {
  readPixels(r, in, pf, fb, rowBuffer);
}

void RawDecoder::readPixels(const Rect& r, rdr::InStream& in, const PixelFormat& pf,
                            Framebuffer& fb, std::vector<uint8_t>& rowBuffer) {
  int bytes = pf.bytesPerPixel();
  rowBuffer.resize(size_t(r.w) * size_t(bytes));
  for (int y = r.y; y < r.y + r.h; y++) {
    const uint8_t* row = in.readBytes(rowBuffer.data(), int(rowBuffer.size()));
    for (int x = 0; x < r.w; x++) fb.set(r.x + x, y, pf.toArgb(pf.pixelFromBytes(row + x * bytes)));
  }
}

}  // namespace refviewer
