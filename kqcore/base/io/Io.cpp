/*
 * Supplies default transport behaviour and the wire form of the flag set, whose writer and reader
 * must stay in step.
 */
#include "kqcore/base/io/Io.h"

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/plat/Assert.h"

namespace io {

plat::SharedPtr<Dgram> Io::createPortDgram(uint16_t, uint16_t) {
  return {};
}

void Io::markReadable() {
  PLAT_ASSERT_MSG(false, "Io::markReadable() not implemented for this Io");
}

void Io::writeFlags(rdr::OutStream& out) const {
  // The count travels in one byte: 256 would be sent as 0.
  PLAT_ASSERT(flags.size() < 256);
  out.writeU8(uint8_t(flags.size()));
  for (const plat::String& f : flags) out.writeString8(f.c_str());
}

// Merges into the set; flags already present stay.
void Io::readFlags(rdr::InStream& in) {
  int count = in.readU8();
  for (int i = 0; i < count; i++) {
    plat::String f = in.readString8(true);
    if (f.isNull()) f = plat::String("");
    if (!hasFlag(f.c_str())) flags.insert(std::move(f));
  }
}

}  // namespace io
