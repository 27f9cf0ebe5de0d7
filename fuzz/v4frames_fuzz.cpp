// V4 frames: every message read to its end in items of the sizes a reader
// uses, then left.
#include "fuzz/FuzzInput.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/MemInStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int pattern = data[0];
  rdr::MemInStream mem(data + 1, int(size - 1));
  rdr::InStreamV4 in(&mem);
  fuzz::refusalIsFine([&] {
    for (int step = 0; in.startMsg(false); step++) {
      in.setCheckpoint();
      while (!in.atEnd()) {
        switch ((pattern >> (step % 4 * 2)) & 3) {
          case 0:
            in.readU8();
            break;
          case 1:
            in.readU16();
            break;
          case 2:
            in.readU32();
            break;
          default:
            in.readString8(true);
            break;
        }
        step++;
        if (step % 7 == 0) in.rewind(), in.skipMsg();
      }
      in.endMsg();
    }
  });
  return 0;
}
