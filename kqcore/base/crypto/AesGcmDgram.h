// AES-GCM protection of datagrams (128- or 256-bit keys, 16-byte tags) with
// the sequence field as additional data. The nonce of a datagram is the
// direction's 12-byte little-endian base nonce plus its 64-bit sequence.
#pragma once

#include "kqcore/base/crypto/TaggedDgram.h"

struct mbedtls_gcm_context;

namespace crypto {

class AesGcmDgram : public TaggedDgram {
 public:
  explicit AesGcmDgram(const plat::SharedPtr<io::Dgram>& inner);
  ~AesGcmDgram() override;

  // 16 or 32 bytes of key. The out direction adds the next send sequence to
  // the nonce, so that a key set in the middle of a path starts from the
  // sequence the peer will see.
  void setKey(const plat::MBuf<unsigned char>& key, const unsigned char nonce[12], int dir);

 protected:
  // The ranges are encrypted straight into the send buffer.
  void protect(int count, const rdr::Bytes* ranges, int headerLen, const unsigned char* header,
               unsigned char* out) override;
  bool unprotect(int len, const unsigned char* payload, int headerLen, const unsigned char* header,
                 unsigned char* out, int tagLen, const unsigned char* tag,
                 uint64_t sequence) override;

 private:
  unsigned char nonce_[2][12] = {};
  bool keySet[2] = {false, false};
  mbedtls_gcm_context* gcm_[2];
  unsigned char carry_[16] = {};
  int excessBytes = 0;
};

}  // namespace crypto
