// The EAX mode of operation over AES-128 or AES-256 with
// 16-byte blocks: CTR encryption started at N = OMAC0(nonce), and the tag
// N ^ OMAC1(header) ^ OMAC2(ciphertext), where OMACt is CMAC over the tweak
// block [t] followed by the data. The header, encryption and decryption
// calls take pieces of any size; partial blocks carry between calls.
#pragma once

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace crypto {

class AesEax {
 public:
  static constexpr int kBlock = 16;

  AesEax();
  ~AesEax();
  AesEax(const AesEax&) = delete;
  AesEax& operator=(const AesEax&) = delete;

  // Zeroes the context, then keys it (16 or 32 bytes).
  void setKey(const unsigned char* key, int len);
  bool keyed() const { return aes_.nr != 0; }
  void startMessage(const unsigned char* nonce, size_t len);
  void addHeader(const unsigned char* data, size_t len);
  // In place: CTR, then the ciphertext MAC.
  void encrypt(unsigned char* data, size_t len);
  // In place: the ciphertext MAC, then CTR.
  void decrypt(unsigned char* data, size_t len);
  // The first `len` (at most 16) bytes of the tag; ends the message.
  void computeTag(unsigned char* out, size_t len);
  // Zeroes the whole context (the key included).
  void end();

  // Whole messages: the tag follows the encrypted message in `tag`;
  // decryptMessage returns non-zero when the tag does not match.
  void encryptMessage(const unsigned char* nonce, size_t nonceLen, const unsigned char* header,
                      size_t headerLen, unsigned char* msg, size_t msgLen, unsigned char* tag,
                      size_t tagLen);
  int decryptMessage(const unsigned char* nonce, size_t nonceLen, const unsigned char* header,
                     size_t headerLen, unsigned char* msg, size_t msgLen, const unsigned char* tag,
                     size_t tagLen);

  // The running state: seven blocks, the AES key schedule and the three
  // positions. Reading checks every value before the context uses it.
  void serialize(rdr::OutStream& os) const;
  void unserialize(rdr::InStream& is);

 private:
  void block(unsigned char* b);
  // CMAC running state: `state` holds the chaining value XOR the bytes of
  // the current block; `pos` counts them (16: full, not yet encrypted).
  void macAdd(unsigned char* state, uint64_t& pos, const unsigned char* data, size_t len);
  void macFinish(unsigned char* state, uint64_t pos);
  void ctr(unsigned char* data, size_t len);

  unsigned char ctr_[kBlock];
  unsigned char keystream_[kBlock];
  unsigned char headerMac_[kBlock];
  unsigned char cipherMac_[kBlock];
  unsigned char n_[kBlock];
  unsigned char k1_[kBlock];
  unsigned char k2_[kBlock];
  mbedtls_aes_context aes_;
  uint64_t headerPos_;
  uint64_t keystreamPos_;
  uint64_t cipherPos_;
};

}  // namespace crypto
