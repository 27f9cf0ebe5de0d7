// Pixel formats in their wire and text forms: a valid format must write and
// read back equal, and colours must convert both ways without faults.
#include <cstdlib>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/PixelFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::refusalIsFine([&] {
    rfb::PixelFormat pf;
    rdr::MemInStream in(data, int(size));
    pf.read(in);
    if (!pf.isValid()) return;
    char text[128] = "";
    pf.print(text);
    rdr::MemOutStream out;
    pf.write(out);
    rdr::MemInStream again(out.data(), out.length());
    rfb::PixelFormat back;
    back.read(again);
    if (back != pf) abort();
    uint32_t pixel = size >= 20
                         ? uint32_t(data[16]) << 24 | data[17] << 16 | data[18] << 8 | data[19]
                         : 0x12345678;
    uint32_t rgba[4] = {0, 0, 0, 0};
    rfb::PixelFormat::rgbaFromPixel(pf, pixel, rgba, nullptr);
    rfb::PixelFormat::pixelFromRGBA(pf, rgba, nullptr);
    if (pf.toNativeEndian() && !pf.isValid()) abort();
  });
  std::string text = fuzz::text(data, size);
  rfb::PixelFormat parsed;
  if (parsed.parse(text.c_str()) && !parsed.isValid()) abort();
  return 0;
}
