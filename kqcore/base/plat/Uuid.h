// 16-byte identifier. Text form: 32 lower-case hex digits, two per byte in
// byte order, optionally with "-" before bytes 4, 6, 8 and 10 (8-4-4-4-12).
#pragma once

#include <compare>
#include <cstring>
#include <set>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace plat {

class Uuid {
 public:
  static constexpr int kSize = 16;

  // All zero.
  Uuid() noexcept : bytes_() {}
  // Parses as `parse`; throws Exception "Invalid Uuid '%s'" on bad text.
  explicit Uuid(const char* text);

  // True when the whole text is a UUID: per byte one optional "-", then two
  // hex digits (either case). `out` receives 16 bytes (only on success).
  static bool parse(unsigned char* out, const char* text);
  // Random version-4 identifier.
  static void generate(Uuid& out);
  // `bytes` (16 of them) with the version-4 and variant bits set; another
  // length throws Exception.
  static void fromRandomBytes(Uuid& out, const MBuf<unsigned char>& bytes);

  // 32 characters, or 36 in the dashed form.
  String toString(bool dashes = true) const;

  unsigned char* data() noexcept { return bytes_; }
  const unsigned char* data() const noexcept { return bytes_; }

  // Byte-wise as unsigned values, first byte most significant.
  friend bool operator==(const Uuid& a, const Uuid& b) noexcept {
    return std::memcmp(a.bytes_, b.bytes_, kSize) == 0;
  }
  friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) noexcept {
    return std::memcmp(a.bytes_, b.bytes_, kSize) <=> 0;
  }

 private:
  unsigned char bytes_[kSize];
};

using UuidSet = std::set<Uuid>;

// Dashed forms in set order joined by ","; an empty set gives "".
String uuidSetToText(const UuidSet& set);
// Items split at "," (empty ones skipped); the first bad item throws
// Exception "Invalid Uuid '%s'" and no set is returned.
UuidSet uuidSetFromText(const char* text);
UuidSet uuidSetFromStrings(const StringSet& strings);

}  // namespace plat
