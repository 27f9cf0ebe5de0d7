// HMAC-SHA protection of tagged messages: the payload travels in the clear;
// the tag is the HMAC over a 16-byte little-endian message counter, the
// length field and the payload, so that altered, replayed or reordered
// messages are detected. Keys are exactly one HMAC block (64 or 128 bytes).
#pragma once

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/crypto/TaggedInStream.h"
#include "kqcore/base/crypto/TaggedOutStream.h"

namespace crypto {

class HmacShaOutStream : public TaggedOutStream {
 public:
  HmacShaOutStream(rdr::OutStream* out, int digestBits, int bufSize);
  ~HmacShaOutStream() override;
  // Only between messages (nothing pending).
  void setKey(const plat::MBuf<unsigned char>& key, const unsigned char counter[16]);

  void unserialize(rdr::InStream& is) override;
  void serialize(rdr::OutStream& os) override;

 protected:
  bool protectMessage() override;

 private:
  HmacSha mac_;
  unsigned char counter_[16] = {};
};

class HmacShaInStream : public TaggedInStream {
 public:
  HmacShaInStream(rdr::InStream* in, int digestBits, int bufSize);
  ~HmacShaInStream() override;
  // Only between messages.
  void setKey(const plat::MBuf<unsigned char>& key, const unsigned char counter[16]);

  void unserialize(rdr::InStream& is) override;
  void serialize(rdr::OutStream& os) override;

 protected:
  void processHeader(const unsigned char* header) override;
  void processPayload(unsigned char* data, int len) override;
  // Throws "HMAC authentication failure" for a bad tag.
  bool checkTag(const unsigned char* tag) override;

 private:
  HmacSha mac_;
  unsigned char counter_[16] = {};
};

}  // namespace crypto
