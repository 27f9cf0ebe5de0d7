// SHA-1/224/256/384/512 digests, MD5, HMAC and HKDF over the mbed TLS
// compression functions. The running state of Sha and HmacSha can be written
// out and read back so that a MAC moves with a live connection to another
// process on the same host (host byte order).
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/NonCopyable.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace crypto {

class Sha : plat::NonCopyable {
 public:
  // 224, 256, 384 or 512 bits; 160 (SHA-1) only with allowSha1ForLegacyCode.
  // Anything else is a fatal assertion. The digest starts at once.
  Sha(int digestBits, bool allowSha1ForLegacyCode);
  ~Sha();

  int digestBits() const { return bits_; }
  void reset();
  void update(int len, const void* data);
  // Writes digestBits/8 bytes; bufSize must be at least that. Reset before reuse.
  void final(void* out, int bufSize);

  void serialize(rdr::OutStream& os) const;
  // Reads the state written by serialize for the same digest size; a state
  // that is refused or cut short leaves this one as it was.
  void unserialize(rdr::InStream& is);
  // Exchanges the running states of two digests of the same size.
  void swap(Sha& other) noexcept;

  // Digests what the stream yields until it ends or would block.
  static plat::MBuf<unsigned char> digestStream(int digestBits, rdr::InStream& is,
                                                bool allowSha1ForLegacyCode);

 private:
  int bits_;
  void* ctx_;
};

// One-shot digest into `out` (resized to digestBits/8 bytes).
void shaDigest(int digestBits, int len, const void* data, plat::MBuf<unsigned char>& out,
               bool allowSha1ForLegacyCode);

class Md5 : plat::NonCopyable {
 public:
  Md5();
  ~Md5();
  void reset();
  void update(int len, const void* data);
  // Writes 16 bytes; bufSize must be at least 16.
  void final(void* out, int bufSize);

 private:
  void* ctx_;
};

// HMAC (RFC 2104) over Sha; SHA-1 is always allowed here.
class HmacSha : plat::NonCopyable {
 public:
  // A null key leaves the MAC unkeyed: call setKey before any input.
  HmacSha(int digestBits, int keyLen, const void* key);
  ~HmacSha();

  int digestBits() const { return sha_.digestBits(); }
  int digestBytes() const { return sha_.digestBits() / 8; }
  void setKey(int keyLen, const void* key);
  // Ready for the next message under the same key.
  void reset();
  void update(int len, const void* data);
  // Writes the full digest; reset before the next message.
  void final(void* out, int bufSize);

  void serialize(rdr::OutStream& os) const;
  // A state that is refused or cut short leaves the MAC as it was.
  void unserialize(rdr::InStream& is);

 private:
  int blockSize() const { return sha_.digestBits() < 257 ? 64 : 128; }

  Sha sha_;
  unsigned char ipad_[128];
  unsigned char opad_[128];
};

class HmacMd5 : plat::NonCopyable {
 public:
  HmacMd5(int keyLen, const void* key);
  ~HmacMd5();
  void reset();
  void update(int len, const void* data) { md5_.update(len, data); }
  Md5& md5() { return md5_; }
  void final(void* out, int bufSize);

 private:
  Md5 md5_;
  unsigned char ipad_[64];
  unsigned char opad_[64];
};

// HKDF (RFC 5869) over HmacSha. The salt comes before the input key material.
// Returns exactly outLen bytes (wipe flag set); empty for outLen <= 0.
plat::MBuf<unsigned char> hkdf(int digestBits, int outLen, int saltLen, const void* salt,
                               int ikmLen, const void* ikm, int infoLen, const void* info);

}  // namespace crypto
