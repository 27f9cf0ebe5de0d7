// Shared-memory handles as the agent sends them: read, written back and
// read again.
#include "fuzz/FuzzInput.h"
#include "kqcore/base/plat/SharedMem.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/SharedMemHandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::refusalIsFine([&] {
    rdr::MemInStream in(data, int(size));
    plat::SharedMemHandle handle = rfb::readSharedMemHandle(in);
    rdr::MemOutStream out;
    rfb::writeSharedMemHandle(out, handle);
    rdr::MemInStream again(out.data(), out.length());
    rfb::readSharedMemHandle(again);
  });
  return 0;
}
