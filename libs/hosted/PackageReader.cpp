/*
 * Parses a whole package in the constructor into a map sorted by section name, which the lookups
 * and the checksum then read. Malformed or short input throws from the constructor, so a reader
 * that exists holds a complete set of sections.
 */
#include "libs/hosted/PackageReader.h"

#include <cstdarg>
#include <cstring>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace hosted {

PackageException::PackageException(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  setType("PackageException");
}

PackageReader::PackageReader(int length, const void* data) {
  rdr::MemInStream in(data, length);
  in.skip(8);
  for (;;) {
    uint32_t n = in.readU32();
    if (n == 0) break;
    if (n > uint32_t(kPackageMaxNameLength)) throw PackageException("Invalid Section Name");
    char name[kPackageMaxNameLength + 1];
    // readBytes may return a pointer to bytes held elsewhere instead of filling name, hence the
    // copy when the two differ.
    const uint8_t* got = in.readBytes(name, int(n));
    if (got != reinterpret_cast<const uint8_t*>(name)) std::memcpy(name, got, n);
    name[n] = '\0';
    // The map key is built from a C string, so a name of the bytes 61 00 would otherwise be stored
    // as "a".
    if (std::memchr(name, '\0', n)) throw PackageException("Invalid Section Name");
    if (sections_.count(name))
      throw PackageException("Duplicate section (%s) found in package", name);
    uint32_t d = in.readU32();
    // Never reserve more than the input can supply.
    if (d > uint32_t(in.nUnread())) throw rdr::EndOfStream();
    // getPtr does not consume the data; the skip must pass the same d bytes to reach the next name
    // length.
    plat::MBuf<unsigned char> section(in.getPtr(), int(d));
    in.skip(int(d));
    sections_.emplace(plat::String(name), std::move(section));
  }
}

// The reference points into the reader's map and must not outlive the reader.
const plat::MBuf<unsigned char>& PackageReader::get(const char* name) const {
  auto it = sections_.find(name);
  if (it == sections_.end()) throw PackageException("%s package does not exist", name);
  return it->second;
}

plat::MBuf<unsigned char> PackageReader::checksum() const {
  crypto::Sha sha(160, true);
  for (const auto& [name, data] : sections_) {
    sha.update(name.length(), name.c_str());
    sha.update(data.length(), data.data());
  }
  plat::MBuf<unsigned char> digest(20);
  sha.final(digest.data(), digest.length());
  return digest;
}

}  // namespace hosted
