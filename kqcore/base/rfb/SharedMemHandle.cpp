/*
 * Converts shared-memory handles to and from their wire form. The type byte comes first and
 * decides which fields follow the size, so writer and reader branch on it in the same place.
 * Receiving joins the reader to the platform call that does the mapping.
 */
#include "kqcore/base/rfb/SharedMemHandle.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rfb {

void writeSharedMemHandle(rdr::OutStream& os, const plat::SharedMemHandle& h) {
  os.writeU8(h.type);
  os.writeU32(h.size);
  if (h.type == plat::SharedMemHandle::kSysV) {
    os.writeU32(h.segmentId);
    return;
  }
  os.writeString32(h.name.c_str());
  os.writeU8(h.isFile ? 1 : 0);
  // High half first, which makes the two words one big-endian 64-bit number.
  os.writeU32(uint32_t(h.offset >> 32));
  os.writeU32(uint32_t(h.offset));
}

void writeSharedMemHandle(rdr::OutStream& os, const plat::SharedMem& mem) {
  writeSharedMemHandle(os, mem.getHandle());
}

plat::SharedMemHandle readSharedMemHandle(rdr::InStream& is) {
  plat::SharedMemHandle h;
  h.type = is.readU8();
  if (h.type != plat::SharedMemHandle::kPosix && h.type != plat::SharedMemHandle::kSysV)
    throw plat::Exception("Unsupported memory type received");
  h.size = is.readU32();
  if (h.type == plat::SharedMemHandle::kSysV) {
    h.segmentId = is.readU32();
    return h;
  }
  h.name = is.readString(plat::SharedMemHandle::kMaxNameLength, true);
  h.isFile = is.readU8() != 0;
  // Read in a statement of its own to fix the order of the two reads, and held in 64 bits so that
  // the shift by 32 is defined.
  uint64_t hi = is.readU32();
  h.offset = (hi << 32) | is.readU32();
  return h;
}

std::unique_ptr<plat::SharedMem> receiveSharedMem(rdr::InStream& is,
                                                  const plat::SharedMemReceiveOptions& options) {
  return plat::SharedMem::receive(readSharedMemHandle(is), options);
}

}  // namespace rfb
