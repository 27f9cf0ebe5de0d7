// The wire form of a shared-memory handle (plat::SharedMemHandle), which the
// desktop agent sends to the server. The platform layer knows no streams, so
// the form lives here. All integers big-endian:
//   U8 type: 0 POSIX shared memory or file region, 1 System V
//   U32 size
//   type 0: U32 name length (at most 1024), the name (UTF-8), U8 is-file,
//           U64 offset in the file
//   type 1: U32 segment id (0xFFFFFFFF is refused)
#pragma once

#include <memory>

#include "kqcore/base/plat/SharedMem.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace rfb {

void writeSharedMemHandle(rdr::OutStream& os, const plat::SharedMemHandle& handle);
void writeSharedMemHandle(rdr::OutStream& os, const plat::SharedMem& mem);
// An unknown type throws plat::Exception "Unsupported memory type received"
// before anything after it is read; a longer name throws the stream's
// too-long exception.
plat::SharedMemHandle readSharedMemHandle(rdr::InStream& is);
// Reads a handle and maps the memory it names (plat::SharedMem::receive),
// refused unless it is the options' owner's alone; a receiver that only
// reads should ask for a read-only mapping.
std::unique_ptr<plat::SharedMem> receiveSharedMem(
    rdr::InStream& is, const plat::SharedMemReceiveOptions& options = {});

}  // namespace rfb
