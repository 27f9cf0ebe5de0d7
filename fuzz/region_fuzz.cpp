// Regions in their stream form, with and without a clip: the result must be
// a proper region that writes and reads back equal.
#include <cstdlib>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/Rect.h"
#include "kqcore/base/rfb/Region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::refusalIsFine([&] {
    rfb::Region region;
    rfb::Rect clip(0, 0, 1920, 1080);
    rdr::MemInStream wire(data, int(size));
    int wireState = -1;
    region.read(wire, wireState, size % 2 ? &clip : nullptr);
    rdr::MemOutStream out;
    region.write(out);
    rfb::Region back;
    int state = -1;
    rdr::MemInStream in(out.data(), out.length());
    back.read(in, state);
    if (region.numRects() <= 65535 && !(back == region)) abort();
  });
  return 0;
}
