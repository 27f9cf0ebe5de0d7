// Bitmap fonts: a font that loads must draw and measure any code point
// without reaching outside its pages or the pixel buffer.
#include "fuzz/FuzzInput.h"
#include "kqcore/base/kqutil/FontTvqBm.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Rect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::refusalIsFine([&] {
    rdr::MemInStream in(data, int(size));
    kqutil::FontTvqBm font(in);
    font.pageBases();
    rfb::ManagedPixelBuffer pb(rfb::PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0),
                               rfb::Rect(0, 0, 64, 32));
    for (int cp : {0, int('A'), 0x7f, 0xe9, 0x20ac, 0xfffd, 0x10ffff}) {
      font.advance(cp);
      font.drawGlyph(pb, cp, rfb::Point(4, 20), 0xffffff);
      font.drawGlyph(pb, cp, rfb::Point(-10, 2), 0xffffff);
      font.drawGlyph(pb, cp, rfb::Point(60, 40), 0xffffff);
    }
    font.drawText(pb, "Fuzz \xc3\xa9t\xc3\xa9 \xe2\x82\xac long words wrap",
                  rfb::Rect(2, 2, 60, 30), 0xffffff, 0, 0);
  });
  return 0;
}
