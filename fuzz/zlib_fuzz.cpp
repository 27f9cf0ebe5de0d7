// zlib and gzip data inflated to its end, through a checkpoint and rewind.
#include "fuzz/FuzzInput.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/ZlibInStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool gzip = data[0] & 1;
  int bufferSize = (data[0] >> 1) * 16;  // 0: the default
  rdr::MemInStream mem(data + 1, int(size - 1));
  fuzz::refusalIsFine([&] {
    rdr::ZlibInStream in(bufferSize, gzip);
    in.setUnderlying(&mem);
    uint8_t out[300];
    for (int round = 0; round < 10000; round++) {
      in.setCheckpoint();
      (void)in.readBytes(out, 1 + round % int(sizeof(out)));
      if (round % 3 == 0) {
        in.rewind();
        in.skip(1);
      }
    }
  });
  return 0;
}
