// RSA keys and their wire form: a u32 bit count (0xFFFFFFFF for no key, else
// 512 to 8192), then N and E in ceil(bits / 8) big-endian bytes each (or E
// with a u16 length in the short-exponent form), and for a private key D,
// P, Q, DP, DQ and QP. The readers are resumable: false means "call again
// when more input has arrived". A key read from a stream is checked: the
// bit length of N must be the declared count and the library's public-key
// check must pass (odd N, 3 <= E < N).
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/ByteReader.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace crypto {

class RsaKeyImpl;
class RsaPrivateKey;

// Thrown by the big-number readers and writers.
class BigNumOverflow : public plat::Exception {
 public:
  explicit BigNumOverflow(const char* text) : plat::Exception(text) {}
};

// The common part of public and private keys; a private key can be used
// wherever a public one is expected.
class RsaKey {
 public:
  RsaKey();
  RsaKey(const RsaKey& other);
  RsaKey& operator=(const RsaKey& other);
  ~RsaKey();

  void clear();
  // Bit length of N; 0 for an empty key.
  int bits() const;
  bool empty() const { return bits() == 0; }
  // Bit length of E; 0 for an empty key.
  int exponentBits() const;
  // The longest public exponent taken from a peer: encrypting under a long
  // one costs up to 0.4 s, and keys use 65537.
  static constexpr int kMaxPeerExponentBits = 32;
  // Modulus byte count.
  int length() const;
  void setFromPrivate(const RsaPrivateKey& key);

  bool read(rdr::InStream& is, bool shortExponent);
  void write(rdr::OutStream& os, bool shortExponent) const;
  bool equals(const RsaKey& other) const;
  // "RSA key with %d bits".
  plat::String description() const;
  // DER PKCS#1 RSAPublicKey.
  plat::MBuf<unsigned char> toDer() const;

  // Ciphertexts and signatures travel as u16 length (the modulus byte count)
  // and that many bytes.
  void encryptTo(rdr::OutStream& os, int len, const void* data) const;
  void encryptOaepTo(rdr::OutStream& os, int len, const void* data, int hashBits) const;
  // Return normally when valid, throw MbedTlsException otherwise.
  void verifyPss(int sigLen, const void* sig, int len, const void* data, int hashBits,
                 bool anySalt) const;
  void verifyPkcs1(int sigLen, const void* sig, int len, const void* data, int hashBits) const;
  bool readAndVerifyPss(rdr::InStream& is, int len, const void* data, int hashBits, bool anySalt);
  bool readAndVerifyPkcs1(rdr::InStream& is, int len, const void* data, int hashBits);
  // Public-key operation with PKCS#1 v1.5 type-1 unpadding.
  bool readAndPublicDecrypt(rdr::InStream& is, plat::MBuf<unsigned char>& out);

  RsaKeyImpl& impl() const { return *impl_; }

 protected:
  // Reads bits, N and E; true when complete and checked.
  bool readPublicPart(rdr::InStream& is, bool shortExponent);
  // Starts or continues a length-prefixed block; data null while incomplete.
  rdr::Bytes readBlock(rdr::InStream& is);
  void endBlock(rdr::InStream& is);

  RsaKeyImpl* impl_;
  uint32_t readBits_ = 0;
  rdr::ByteReader reader_;
};

class RsaPublicKey : public RsaKey {
 public:
  RsaPublicKey() = default;
  // Copies the numbers of any key, a private one included.
  using RsaKey::operator=;
};

// Receives the key of a generation when it is complete.
class RsaPrivateKeyReady {
 public:
  virtual ~RsaPrivateKeyReady() = default;
  virtual void privateKeyReady(RsaPrivateKey* key) = 0;
};

class RsaPrivateKey : public plat::Timer::Callback, public RsaKey {
 public:
  RsaPrivateKey();
  ~RsaPrivateKey() override;
  RsaPrivateKey(const RsaPrivateKey&) = delete;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = delete;

  using RsaKey::read;
  using RsaKey::write;

  void copy(const RsaPrivateKey& other);
  bool read(rdr::InStream& is);
  void write(rdr::OutStream& os) const;
  // The library's consistency check; throws "RSA key invalid".
  void check() const;

  void signPss(rdr::OutStream& os, int len, const void* data, int hashBits) const;
  void signPkcs1(rdr::OutStream& os, int len, const void* data, int hashBits) const;
  bool decryptOaep(rdr::InStream& is, plat::MBuf<unsigned char>& out, int hashBits);
  // With expectedLen >= 0 a padding failure or a message of another length
  // gives expectedLen random bytes and success, so that a peer learns
  // nothing from the answer.
  bool decryptPkcs1(rdr::InStream& is, plat::MBuf<unsigned char>& out, int expectedLen);

  // New key of `RsaModulusBits` bits in slices of about 10 ms. Asynchronous:
  // the callback comes from a timer on this thread; blocking: it has been
  // called when generate returns.
  void generate(RsaPrivateKeyReady* cb, bool async);
  bool generateStep();
  bool handleTimeout(plat::Timer* timer) override;

 private:
  int generateBits_ = 0;
  plat::Timer timer_;
  RsaPrivateKeyReady* generateCb_ = nullptr;
};

}  // namespace crypto
