/*
 * Parses an address with an optional mask and compares other addresses with it byte by byte. The
 * constructor splits the text at the slash and has readAddress() read the address and a mask in
 * address form. The first such call fixes length_, and the second must agree with it. The address
 * is stored already masked, so matches() masks just the candidate.
 */
#include "kqcore/base/io/NetMask.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "kqcore/base/plat/NumParse.h"

namespace io {

namespace {

const char kBadAddress[] = "Bad IP address/mask";
const char kBadMask[] = "Bad IP mask";
const char kMismatched[] = "Mismatched IP mask";

plat::String numericText(const unsigned char* bytes, int len) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(len == 16 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) return plat::String("");
  return plat::String(buf);
}

}  // namespace

void NetMask::readAddress(const char* text, unsigned char* out) {
  int len;
  unsigned char bytes[16] = {};
  if (strchr(text, ':')) {
    int got = 0;
    try {
      IpInfo info(text, 0);
      const unsigned char* bin = info.binaryAddress(&got);
      if (info.family() == AF_INET6 && got == 16) memcpy(bytes, bin, 16);
    } catch (plat::Exception&) {
      // A failure inside IpInfo is turned into this class's own exception by the length test that
      // follows.
      got = 0;
    }
    if (got != 16) throw Exception(kBadAddress);
    len = 16;
  } else {
    const char* p = text;
    for (int i = 0; i < 4; i++) {
      unsigned n = 0;
      if (!plat::strToUInt(n, &p, 10) || n > 255) throw Exception(kBadAddress);
      bytes[i] = static_cast<unsigned char>(n);
      // A short address ends here and the bytes not reached keep their initial 0, so 10.1 reads as
      // 10.1.0.0.
      if (*p == '\0') break;
      // After the fourth number only the end may follow.
      if (*p != '.' || i == 3) throw Exception(kBadAddress);
      p++;
    }
    len = 4;
  }
  if (length_ != 0 && length_ != len) throw Exception(kMismatched);
  length_ = len;
  memcpy(out, bytes, size_t(len));
}

NetMask::NetMask(const char* text) {
  if (!text || !*text) return;
  const char* slash = strchr(text, '/');
  plat::String addressPart = slash ? plat::strDup(text, int(slash - text)) : plat::String(text);
  readAddress(addressPart.c_str(), address_);
  if (!slash) {
    memset(mask_, 0xff, size_t(length_));
  } else {
    const char* maskPart = slash + 1;
    if (strchr(maskPart, '.') || strchr(maskPart, ':')) {
      readAddress(maskPart, mask_);
    } else {
      unsigned prefix = 0;
      const char* p = maskPart;
      if (!plat::strToUInt(prefix, &p, 10) || *p != '\0' || prefix > unsigned(length_) * 8)
        throw Exception(kBadMask);
      for (int i = 0; i < length_; i++) {
        // Byte i covers bits lo to hi - 1. With prefix 10, byte 0 is 0xff, byte 1 is 0xff << 6 cut
        // to 0xc0, and the rest are 0.
        unsigned lo = unsigned(8 * i), hi = unsigned(8 * (i + 1));
        if (hi <= prefix)
          mask_[i] = 0xff;
        else if (lo < prefix)
          mask_[i] = static_cast<unsigned char>(0xff << (hi - prefix));
        else
          mask_[i] = 0;
      }
    }
  }
  for (int i = 0; i < length_; i++) address_[i] &= mask_[i];
}

bool NetMask::matches(const IpInfo& addr) const {
  if (length_ == 0) return true;
  int len = 0;
  const unsigned char* bin = addr.binaryAddress(&len);
  if (len != length_) return false;
  if (length_ == 16 && addr.family() != AF_INET6) return false;
  for (int i = 0; i < length_; i++)
    if ((bin[i] & mask_[i]) != address_[i]) return false;
  return true;
}

bool NetMask::matches(const char* addressText) const {
  return matches(IpInfo(addressText, 0));
}

bool NetMask::matchesAll() const {
  for (int i = 0; i < length_; i++)
    if (mask_[i]) return false;
  return true;
}

plat::String NetMask::toString() const {
  if (length_ == 0) return plat::String("");
  plat::DString out;
  out.append(numericText(address_, length_).c_str());
  bool allOnes = true;
  for (int i = 0; i < length_; i++) allOnes = allOnes && mask_[i] == 0xff;
  if (allOnes) return plat::String(out.c_str());
  // A prefix when the mask is a run of one bits from the top.
  int prefix = 0;
  bool contiguous = true;
  for (int i = 0; i < length_ * 8; i++) {
    bool bit = (mask_[i / 8] >> (7 - i % 8)) & 1;
    if (bit && prefix != i) contiguous = false;
    if (bit) prefix++;
  }
  if (contiguous)
    out.appendf("/%d", prefix);
  else
    out.appendf("/%s", numericText(mask_, length_).c_str());
  return plat::String(out.c_str());
}

}  // namespace io
