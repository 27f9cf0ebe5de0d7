#include "kqcore/base/plat/Uuid.h"

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/RandomSource.h"

namespace plat {

namespace {

int uuidHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void setVersion4(unsigned char* b) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
}

}  // namespace

Uuid::Uuid(const char* text) {
  if (!parse(bytes_, text)) throw ExceptionFmt("Invalid Uuid '%s'", text ? text : "");
}

bool Uuid::parse(unsigned char* out, const char* text) {
  if (!text) return false;
  unsigned char tmp[kSize];
  const char* p = text;
  for (int i = 0; i < kSize; i++) {
    if (*p == '-') p++;
    int hi = uuidHexValue(p[0]);
    if (hi < 0) return false;
    int lo = uuidHexValue(p[1]);
    if (lo < 0) return false;
    tmp[i] = static_cast<unsigned char>(hi * 16 + lo);
    p += 2;
  }
  if (*p) return false;
  std::memcpy(out, tmp, kSize);
  return true;
}

void Uuid::generate(Uuid& out) {
  randomFill(out.bytes_, kSize);
  setVersion4(out.bytes_);
}

void Uuid::fromRandomBytes(Uuid& out, const MBuf<unsigned char>& bytes) {
  if (bytes.length() != kSize) throw Exception("Uuid needs 16 random bytes");
  std::memcpy(out.bytes_, bytes.data(), kSize);
  setVersion4(out.bytes_);
}

String Uuid::toString(bool dashes) const {
  static const char kDigits[] = "0123456789abcdef";
  char* buf = new char[37];
  char* o = buf;
  for (int i = 0; i < kSize; i++) {
    if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) *o++ = '-';
    *o++ = kDigits[bytes_[i] >> 4];
    *o++ = kDigits[bytes_[i] & 15];
  }
  *o = '\0';
  return String::adopt(buf);
}

String uuidSetToText(const UuidSet& set) {
  DString out;
  for (const Uuid& u : set) {
    if (!out.empty()) out.append(",");
    out.append(u.toString(true));
  }
  return String(out.c_str());
}

UuidSet uuidSetFromText(const char* text) {
  UuidSet set;
  if (!text) return set;
  const char* p = text;
  while (*p) {
    const char* comma = std::strchr(p, ',');
    size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (n > 0) {
      String item = strDup(p, static_cast<int>(n));
      set.insert(Uuid(item));
    }
    p += n;
    if (*p == ',') p++;
  }
  return set;
}

UuidSet uuidSetFromStrings(const StringSet& strings) {
  UuidSet set;
  for (const String& s : strings) set.insert(Uuid(s));
  return set;
}

}  // namespace plat
