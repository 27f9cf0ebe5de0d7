// Helpers of the BED tests: hexadecimal texts and random value trees.
#pragma once

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hosted/Bed.h"

namespace hosted::test {

// Sets `_MaxBedSize` for the guard's life.
class MaxBedSizeGuard {
 public:
  // The value goes in at preference priority, the same level the destructor clears. Guards are not
  // stacked: a second one alive at once would replace the first one's value, and whichever ended
  // first would unset it for both.
  explicit MaxBedSizeGuard(int v) { maxBedSizeParam().setParam(v, plat::kPriorityPreference); }
  ~MaxBedSizeGuard() { maxBedSizeParam().unsetParam(plat::kPriorityPreference, true); }
};

// "E0 01 00" style, upper case, one space between bytes.
inline std::string hexOf(const void* data, int length) {
  // Unsigned bytes keep 0x80 and above from being sign-extended by %02X; four characters hold a
  // space, two digits and the terminating NUL.
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s;
  char b[4];
  for (int i = 0; i < length; i++) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

inline std::string hexOf(const std::string& bytes) {
  return hexOf(bytes.data(), int(bytes.size()));
}

// Bytes of a hexadecimal text; spaces are ignored.
inline std::vector<uint8_t> bytesOf(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  // Digits are taken in pairs, so a lone last digit is dropped; a pair that does not start with a
  // hexadecimal digit makes stoi throw.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A random tree of every kind, strings drawn from a small pool (so that
// back-references occur) and integers at every width; keys are unique.
inline BedPtr randomTree(std::mt19937& rng, int depth) {
  static const char* const pool[] = {
      "",         "a",     "any/type", "dsy/uri", "\xc3\xa9t\xc3\xa9", "x y z", "\xf0\x9f\x98\x80",
      "rns/peer", "btp/b", "k"};
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  // Kinds 0 to 5 are leaves. Below depth 4 the composites are no longer drawn, which ends the
  // recursion and keeps trees well under the decoder's nesting limit.
  int kind = pick(depth > 4 ? 6 : 9);
  switch (kind) {
    case 0: {
      static const int64_t edges[] = {0,          127,          128,       -128,
                                      -129,       32767,        32768,     -32769,
                                      2147483647, 2147483648LL, INT64_MIN, INT64_MAX};
      // Shifting 64 random bits right by 0 to 62 spreads the values over all the integer widths,
      // negative ones included.
      int64_t v = pick(2) ? edges[pick(12)] : int64_t(uint64_t(rng()) << 32 | rng()) >> pick(63);
      return BedPtr(new BedInt(v));
    }
    case 1:
      return BedPtr(new BedBool(pick(2)));
    case 2: {
      // The remainder keeps times within 400 years of the epoch, so they fit the encoded year;
      // whole milliseconds are the finest step the encoding keeps.
      plat::Time t = plat::Time(uint64_t(rng()) << 32 | rng()) %
                     (plat::Time(400) * 365 * 86400 * plat::kTimeUnitsPerSec);
      if (t < 0) t = -t;
      return BedPtr(new BedTime(t / plat::kTimeUnitsPerMs * plat::kTimeUnitsPerMs));
    }
    case 3:
      return BedPtr(new BedString(pool[pick(10)]));
    case 4: {
      // One string in three may reach 69999 bytes, so that one-, two- and four-byte lengths all
      // occur.
      std::string s(size_t(pick(3) ? pick(40) : pick(70000)), '\0');
      for (char& c : s) c = char(rng());
      return BedPtr(new BedOpaque(s.data(), int(s.size())));
    }
    case 5: {
      static const char* const unknown[] = {"04 01", "22 00 01", "82 02 AA BB", "A7 00 01 55"};
      std::vector<uint8_t> b = bytesOf(unknown[pick(4)]);
      return BedPtr(new BedUnknown(plat::MBuf<unsigned char>(b.data(), int(b.size()))));
    }
    case 6: {
      auto* m = new BedMap;
      BedPtr v(m);
      int n = pick(8);
      for (int i = 0; i < n; i++) {
        // Keys can repeat between rounds; set() then replaces the earlier value, so the map may
        // end with fewer than n entries.
        std::string key = std::string(pool[pick(10)]) + (pick(2) ? std::to_string(pick(5)) : "");
        m->set(key.c_str(), randomTree(rng, depth + 1));
      }
      return v;
    }
    case 7: {
      auto* s = new BedSeq;
      BedPtr v(s);
      int n = pick(8);
      for (int i = 0; i < n; i++) s->append(randomTree(rng, depth + 1));
      return v;
    }
    default: {
      std::vector<BedPtr> kids;
      int n = pick(4);
      for (int i = 0; i < n; i++) kids.push_back(randomTree(rng, depth + 1));
      // Composite types 0 and 1 are the map and the sequence, so 2 to 31 are the unknown ones that
      // five type bits can hold.
      return BedPtr(new BedUnknown(2 + pick(30), std::move(kids)));
    }
  }
}

}  // namespace hosted::test
