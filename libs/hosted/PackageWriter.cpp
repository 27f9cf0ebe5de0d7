/*
 * Collects named sections in a sorted map and serialises them between a header and a trailer.
 */
#include "libs/hosted/PackageWriter.h"

#include "kqcore/base/plat/Assert.h"

namespace hosted {

void PackageWriter::set(const char* packageName, int length, const void* data) {
  PLAT_ASSERT(packageName);
  sections_[plat::String(packageName)] =
      plat::MBuf<unsigned char>(static_cast<const unsigned char*>(data), length);
}

void PackageWriter::write(rdr::OutStream& out) const {
  // The fixed 20 bytes are an 8-byte header and a 12-byte trailer; each section adds 8 for its two
  // lengths. Sections "a" = "1" and "b" = "two" give 20 + 10 + 12 = 42.
  uint32_t total = 20;
  for (const auto& [name, data] : sections_)
    total += 8 + uint32_t(name.length()) + uint32_t(data.length());
  out.writeU32(kPackageMagic);
  out.writeU32(total);
  for (const auto& [name, data] : sections_) {
    out.writeU32(uint32_t(name.length()));
    out.writeBytes(name.c_str(), name.length());
    out.writeU32(uint32_t(data.length()));
    if (data.length()) out.writeBytes(data.data(), data.length());
  }
  // A name length of zero is what ends the reader's loop.
  out.writeU32(0);
  out.writeU32(total);
  out.writeU32(kPackageEndMagic);
  out.flush();
}

}  // namespace hosted
