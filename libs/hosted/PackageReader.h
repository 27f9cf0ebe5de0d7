// Packages: named byte sections between a header and a trailer that both
// carry the package's length and a magic number.
//
//   offset 0      magic 0x2EBEDEE0, then the total length T
//   offset 8      sections: name length N (1-63), name, data length D, data
//   offset T-12   0, then T again, then the end magic 0xF104EACE
//
// All numbers are unsigned 32-bit big-endian. The reader skips the header
// and never reads the trailer.
#pragma once

#include <map>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "libs/hosted/PackageException.h"

namespace hosted {

constexpr uint32_t kPackageMagic = 0x2EBEDEE0;
constexpr uint32_t kPackageEndMagic = 0xF104EACE;
constexpr int kPackageMaxNameLength = 63;

using PackageSections = std::map<plat::String, plat::MBuf<unsigned char>, plat::StringLess>;

class PackageReader {
 public:
  // The package at the start of the buffer. Malformed sections throw
  // PackageException; input that ends early throws rdr::EndOfStream.
  PackageReader(int length, const void* data);

  // PackageException "%s package does not exist" when absent.
  const plat::MBuf<unsigned char>& get(const char* name) const;
  bool has(const char* name) const { return sections_.count(name) != 0; }
  const PackageSections& sections() const noexcept { return sections_; }
  // SHA-1 of every section's name and data in name order, without lengths.
  plat::MBuf<unsigned char> checksum() const;

 private:
  PackageSections sections_;
};

}  // namespace hosted
