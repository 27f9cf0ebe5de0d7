/*
 * Seals and opens single datagrams with one keyed HMAC per direction. Sending steps the out
 * counter once per datagram, while receiving keeps its base counter fixed and adds the datagram's
 * own sequence, so lost or reordered datagrams do not disturb the check of later ones. Each
 * direction must be given its key before it carries a datagram.
 */
#include "kqcore/base/crypto/HmacShaDgram.h"

#include <cstring>

#include "kqcore/base/crypto/LeCounter.h"
#include "kqcore/base/plat/Assert.h"

namespace crypto {

namespace {

// Half the digest in bytes, but at least 16: 160 bits would give 10 and are raised to 16.
int dgramTagLen(int digestBits) {
  return digestBits < 256 ? 16 : digestBits / 16;
}

}  // namespace

HmacShaDgram::HmacShaDgram(const plat::SharedPtr<io::Dgram>& inner, int digestBits)
    : TaggedDgram(inner, dgramTagLen(digestBits)),
      mac_{HmacSha(digestBits, 0, nullptr), HmacSha(digestBits, 0, nullptr)} {}

HmacShaDgram::~HmacShaDgram() {
  plat::secureZero(counter_, sizeof(counter_));
}

void HmacShaDgram::setKey(const plat::MBuf<unsigned char>& key, const unsigned char counter[16],
                          int dir) {
  PLAT_ASSERT(dir == DIR_OUT || dir == DIR_IN);
  const int correctKeyLen = mac_[dir].digestBits() < 257 ? 64 : 128;
  PLAT_ASSERT(key.length() == correctKeyLen);
  mac_[dir].setKey(key.length(), key.data());
  std::memcpy(counter_[dir], counter, 16);
  // With next sequence 5 the first datagram under this key uses counter + 5, the value unprotect()
  // derives from the unchanged base.
  if (dir == DIR_OUT) addLe(counter_[dir], counter_[dir], 16, nextSendSequence());
  keySet[dir] = true;
}

void HmacShaDgram::protect(int count, const rdr::Bytes* ranges, int headerLen,
                           const unsigned char* header, unsigned char* out) {
  PLAT_ASSERT(keySet[DIR_OUT]);
  HmacSha& mac = mac_[DIR_OUT];
  mac.reset();
  mac.update(16, counter_[DIR_OUT]);
  incrementLe(counter_[DIR_OUT], 16);
  mac.update(headerLen, header);
  for (int i = 0; i < count; i++) {
    // The HMAC runs over the copy, so the tag covers exactly the bytes sent; `out` ends up where
    // the tag goes.
    std::memcpy(out, ranges[i].data, size_t(ranges[i].length));
    mac.update(ranges[i].length, out);
    out += ranges[i].length;
  }
  unsigned char full[64];
  mac.final(full, sizeof(full));
  std::memcpy(out, full, size_t(tagLen()));
  plat::secureZero(full, sizeof(full));
}

bool HmacShaDgram::unprotect(int len, const unsigned char* payload, int headerLen,
                             const unsigned char* header, unsigned char* out, int tagLen,
                             const unsigned char* tag, uint64_t sequence) {
  PLAT_ASSERT(keySet[DIR_IN]);
  HmacSha& mac = mac_[DIR_IN];
  mac.reset();
  unsigned char counter[16];
  addLe(counter, counter_[DIR_IN], 16, sequence);
  mac.update(16, counter);
  mac.update(headerLen, header);
  mac.update(len, payload);
  unsigned char full[64];
  mac.final(full, sizeof(full));
  bool ok = plat::constantTimeEqual(full, tag, size_t(tagLen));
  plat::secureZero(full, sizeof(full));
  plat::secureZero(counter, sizeof(counter));
  // Plaintext reaches `out` only after the tag matched.
  if (ok) std::memcpy(out, payload, size_t(len));
  return ok;
}

}  // namespace crypto
