// AES-EAX protection of tagged messages (128- or 256-bit keys, 16-byte
// tags): each message is encrypted in place with a 16-byte little-endian
// message counter as the nonce and the frame's length field as the header.
// The counter never travels.
#pragma once

#include "kqcore/base/crypto/TaggedInStream.h"
#include "kqcore/base/crypto/TaggedOutStream.h"
#include "kqcore/base/plat/MBuf.h"

namespace crypto {

class AesEax;

class AesEaxOutStream : public TaggedOutStream {
 public:
  // A key with data keys the stream at once with counter 0. bufSize 0 gives
  // the default of TaggedOutStream.
  AesEaxOutStream(rdr::OutStream* out, const plat::MBuf<unsigned char>& key, int bufSize = 0);
  ~AesEaxOutStream() override;
  // 16 or 32 bytes of key; a counter, when given, of 16 bytes (else 0).
  // Only between messages.
  void setKey(const plat::MBuf<unsigned char>& key,
              const plat::MBuf<unsigned char>* counter = nullptr);

  void unserialize(rdr::InStream& is) override;
  void serialize(rdr::OutStream& os) override;

 protected:
  bool protectMessage() override;

 private:
  unsigned char counter_[16] = {};
  AesEax* eax_;
};

class AesEaxInStream : public TaggedInStream {
 public:
  AesEaxInStream(rdr::InStream* in, const plat::MBuf<unsigned char>& key, int bufSize = 0);
  ~AesEaxInStream() override;
  void setKey(const plat::MBuf<unsigned char>& key,
              const plat::MBuf<unsigned char>* counter = nullptr);

  void unserialize(rdr::InStream& is) override;
  void serialize(rdr::OutStream& os) override;

 protected:
  void processHeader(const unsigned char* header) override;
  void processPayload(unsigned char* data, int len) override;
  // Throws "AES authentication failure" for a bad tag.
  bool checkTag(const unsigned char* tag) override;

 private:
  unsigned char counter_[16] = {};
  AesEax* eax_;
};

}  // namespace crypto
