// AES-GCM protection of tagged messages (128- or 256-bit keys, 12-byte
// nonces, 16-byte tags): the payload is encrypted in place with the frame's
// length field as additional data. The nonce is a 96-bit little-endian
// counter, one step per message; it never travels.
#pragma once

#include "kqcore/base/crypto/TaggedInStream.h"
#include "kqcore/base/crypto/TaggedOutStream.h"

struct mbedtls_gcm_context;

namespace crypto {

class AesGcmOutStream : public TaggedOutStream {
 public:
  // bufSize 0 gives the default of TaggedOutStream.
  AesGcmOutStream(rdr::OutStream* out, int bufSize);
  ~AesGcmOutStream() override;
  // 16 or 32 bytes of key; only between messages.
  void setKey(const plat::MBuf<unsigned char>& key, const unsigned char nonce[12]);

  void unserialize(rdr::InStream& is) override;
  void serialize(rdr::OutStream& os) override;

 protected:
  bool protectMessage() override;

 private:
  unsigned char nonce_[12] = {};
  mbedtls_gcm_context* gcm_;
};

class AesGcmInStream : public TaggedInStream {
 public:
  AesGcmInStream(rdr::InStream* in, int bufSize);
  ~AesGcmInStream() override;
  void setKey(const plat::MBuf<unsigned char>& key, const unsigned char nonce[12]);

  void unserialize(rdr::InStream& is) override;
  void serialize(rdr::OutStream& os) override;

 protected:
  void processHeader(const unsigned char* header) override;
  // Decrypts whole blocks as they arrive, the rest at the message's end.
  void processPayload(unsigned char* data, int len) override;
  // Throws "AES authentication failure" for a bad tag.
  bool checkTag(const unsigned char* tag) override;

 private:
  unsigned char nonce_[12] = {};
  mbedtls_gcm_context* gcm_;
};

}  // namespace crypto
