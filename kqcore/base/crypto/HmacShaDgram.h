// HMAC-SHA protection of datagrams: the payload travels in the clear; the
// tag is the HMAC, cut to 16 bytes (24 for SHA-384, 32 for SHA-512), over
// the direction's 16-byte little-endian base counter plus the datagram's
// 64-bit sequence, the sequence field and the payload.
#pragma once

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/crypto/TaggedDgram.h"

namespace crypto {

class HmacShaDgram : public TaggedDgram {
 public:
  // 160, 256, 384 or 512 bits; both directions unkeyed.
  HmacShaDgram(const plat::SharedPtr<io::Dgram>& inner, int digestBits);
  ~HmacShaDgram() override;

  // The key is one HMAC block (64 or 128 bytes). The out direction adds
  // the next send sequence to the counter, so that both ends agree on the
  // counter of every datagram also after re-keying.
  void setKey(const plat::MBuf<unsigned char>& key, const unsigned char counter[16], int dir);

 protected:
  void protect(int count, const rdr::Bytes* ranges, int headerLen, const unsigned char* header,
               unsigned char* out) override;
  bool unprotect(int len, const unsigned char* payload, int headerLen, const unsigned char* header,
                 unsigned char* out, int tagLen, const unsigned char* tag,
                 uint64_t sequence) override;

 private:
  unsigned char counter_[2][16] = {};
  bool keySet[2] = {false, false};
  HmacSha mac_[2];
};

}  // namespace crypto
