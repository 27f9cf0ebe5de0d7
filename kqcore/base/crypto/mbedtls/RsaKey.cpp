/*
 * Reads and writes RSA keys on streams, and signs, verifies, encrypts and decrypts with them.
 * Reading is resumable: a call that lacks bytes returns false, and readBits_, the numbers already
 * in the context and reader_ keep the progress for the next call. Block operations fetch a U16
 * length and its block through readBlock, run one mbed TLS operation, and consume the block
 * through endBlock even when that operation throws.
 */
#include "kqcore/base/crypto/RsaKey.h"

#include <mbedtls/asn1write.h>

#include <cstring>
#include <functional>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/crypto/mbedtls/RsaKeyImpl.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

plat::LogSrc& rsaPrivateKeyLog() {
  static plat::LogSrc log("RsaPrivateKey");
  return log;
}

namespace {

// Written in place of the bit length when there is no key. Nothing follows it, so both read
// functions stop after these four bytes.
constexpr uint32_t kNoKey = 0xFFFFFFFF;

// Byte width of a number half as long as the modulus, rounded up twice: 2048 bits give 1024 and so
// 128 bytes, 2049 bits give 1025 and so 129.
int halfWidth(int bits) {
  return ((bits + 1) / 2 + 7) / 8;
}

void checkMpi(int ret) {
  if (ret) throw MbedTlsException("MbedTls error", ret);
}

// Digest of the signed data; SHA-1 only for PKCS#1 v1.5.
void digestOf(int hashBits, int len, const void* data, bool allowSha1, unsigned char* out) {
  Sha sha(hashBits, allowSha1);
  sha.update(len, data);
  sha.final(out, 64);
}

}  // namespace

// ---- RsaKey ----

RsaKey::RsaKey() : impl_(new RsaKeyImpl) {}

RsaKey::RsaKey(const RsaKey& other) : impl_(new RsaKeyImpl) {
  *this = other;
}

RsaKey& RsaKey::operator=(const RsaKey& other) {
  // Without this test, clear would wipe the key before it could be copied.
  if (this == &other) return *this;
  clear();
  int ret = mbedtls_rsa_copy(&impl_->ctx, &other.impl_->ctx);
  // The copy takes over the source's padding and hash. Both are put back to none before the error
  // check, so a failed copy leaves them unset too.
  impl_->ctx.padding = -1;
  impl_->ctx.hash_id = -1;
  if (ret) throw MbedTlsException("mbedtls_rsa_copy", ret);
  return *this;
}

RsaKey::~RsaKey() {
  reader_.reset();
  delete impl_;
}

void RsaKey::clear() {
  impl_->reset();
  // Zero means that no read is under way, so the next readPublicPart starts at the length field.
  readBits_ = 0;
}

int RsaKey::bits() const {
  return int(mbedtls_mpi_bitlen(&impl_->ctx.N));
}

int RsaKey::exponentBits() const {
  return int(mbedtls_mpi_bitlen(&impl_->ctx.E));
}

int RsaKey::length() const {
  return int(impl_->ctx.len);
}

// Copies only the modulus and the exponent, so the result can encrypt and verify but holds nothing
// private. The byte length is set by hand because the length checks of the block operations rely
// on it.
void RsaKey::setFromPrivate(const RsaPrivateKey& key) {
  clear();
  const mbedtls_rsa_context& src = key.impl().ctx;
  checkMpi(mbedtls_mpi_copy(&impl_->ctx.N, &src.N));
  checkMpi(mbedtls_mpi_copy(&impl_->ctx.E, &src.E));
  impl_->ctx.len = src.len;
}

// Reads the bit length, N and E, and returns false while bytes are lacking. A repeated call skips
// what is done: a non-zero readBits_ stands for the length, and the bigNumRead functions return at
// once for a number that is not zero. After success readBits_ stays set, and the caller zeroes it
// when the whole key is in.
bool RsaKey::readPublicPart(rdr::InStream& is, bool shortExponent) {
  mbedtls_rsa_context& ctx = impl_->ctx;
  if (readBits_ == 0) {
    clear();
    if (is.nUnread() == 0 && !is.check(false, 1)) return false;
    readBits_ = is.readU32();
    // readBits_ now remembers the length, so a retry must not find it in the stream again.
    is.setCheckpoint();
  }
  if (readBits_ == kNoKey) return true;
  // The upper limit also bounds the buffers: 8192 bits make a width of 1024 bytes, which just fits
  // the stack buffer of bigNumWriteF.
  if (readBits_ < 512 || readBits_ > 8192) throw MbedTlsException("Unsupported RSA key length", 0);
  const int w = int((readBits_ + 7) / 8);
  if (!bigNumReadF(is, &ctx.N, w, reader_)) return false;
  // The short form carries its own U16 length, while the long form is padded to the width of the
  // modulus.
  bool haveE =
      shortExponent ? bigNumReadV(is, &ctx.E, reader_, w) : bigNumReadF(is, &ctx.E, w, reader_);
  if (!haveE) return false;
  ctx.len = size_t(w);

  // A key from a peer or a file is used only when it is what it claims to be.
  int nBits = int(mbedtls_mpi_bitlen(&ctx.N));
  if (nBits != int(readBits_)) {
    // Saved first, because clear sets readBits_ to 0 and the message still needs the declared
    // size.
    int declared = int(readBits_);
    clear();
    throw MbedTlsException("RSA key length mismatch: %d bits declared, %d bits read", declared,
                           nBits);
  }
  int ret = mbedtls_rsa_check_pubkey(&ctx);
  if (ret) {
    clear();
    throw MbedTlsException("Invalid RSA public key", ret);
  }
  return true;
}

bool RsaKey::read(rdr::InStream& is, bool shortExponent) {
  if (!readPublicPart(is, shortExponent)) return false;
  // Ends the resumable read, so that a further call starts on a new key.
  readBits_ = 0;
  return true;
}

// Writes the layout that readPublicPart expects. For 2048 bits and exponent 65537 that is the U32
// 2048, 256 bytes of N, and then either 00 03 01 00 01 in the short form or the exponent padded to
// 256 bytes.
void RsaKey::write(rdr::OutStream& os, bool shortExponent) const {
  const mbedtls_rsa_context& ctx = impl_->ctx;
  int nBits = bits();
  if (nBits == 0) {
    os.writeU32(kNoKey);
    return;
  }
  int w = (nBits + 7) / 8;
  os.writeU32(uint32_t(nBits));
  bigNumWriteF(os, &ctx.N, w);
  if (shortExponent)
    bigNumWriteV(os, &ctx.E, w, 0);
  else
    bigNumWriteF(os, &ctx.E, w);
}

bool RsaKey::equals(const RsaKey& other) const {
  return mbedtls_mpi_cmp_mpi(&impl_->ctx.N, &other.impl_->ctx.N) == 0 &&
         mbedtls_mpi_cmp_mpi(&impl_->ctx.E, &other.impl_->ctx.E) == 0;
}

plat::String RsaKey::description() const {
  return plat::String::format("RSA key with %d bits", bits());
}

plat::MBuf<unsigned char> RsaKey::toDer() const {
  const mbedtls_rsa_context& ctx = impl_->ctx;
  // Room for both numbers at full width plus headers. A 2048-bit key with exponent 65537 gets 532
  // bytes and uses the last 270.
  plat::MBuf<unsigned char> buf(2 * int(ctx.len) + 20);
  unsigned char* p = buf.data() + buf.length();
  size_t len = 0;
  int ret;
  // Each step first adds the previous byte count to len, so len holds the size of both numbers
  // when the sequence length is written. A negative result ends the chain before it can be added.
  if ((ret = mbedtls_asn1_write_mpi(&p, buf.data(), &ctx.E)) < 0 ||
      (len += size_t(ret), (ret = mbedtls_asn1_write_mpi(&p, buf.data(), &ctx.N)) < 0) ||
      (len += size_t(ret), (ret = mbedtls_asn1_write_len(&p, buf.data(), len)) < 0) ||
      (len += size_t(ret),
       (ret = mbedtls_asn1_write_tag(&p, buf.data(),
                                     MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) < 0))
    throw MbedTlsException("MbedTls error", ret);
  len += size_t(ret);
  int start = int(p - buf.data());
  int end = start + int(len);
  PLAT_ASSERT(start >= 0 && start <= buf.length());
  PLAT_ASSERT(end >= start && end <= buf.length());
  return plat::MBuf<unsigned char>(buf.data() + start, end - start);
}

// The output is a U16 length and one block as long as the modulus, the form that readBlock takes
// apart on the other side.
void RsaKey::encryptTo(rdr::OutStream& os, int len, const void* data) const {
  plat::MBuf<unsigned char> out(0, true);
  impl_->encrypt(len, static_cast<const unsigned char*>(data), out, MBEDTLS_RSA_PKCS_V15, 0);
  os.writeU16(uint16_t(out.length()));
  os.writeBytes(out.data(), out.length());
}

void RsaKey::encryptOaepTo(rdr::OutStream& os, int len, const void* data, int hashBits) const {
  plat::MBuf<unsigned char> out(0, true);
  impl_->encrypt(len, static_cast<const unsigned char*>(data), out, MBEDTLS_RSA_PKCS_V21, hashBits);
  os.writeU16(uint16_t(out.length()));
  os.writeBytes(out.data(), out.length());
}

// Returns normally only when the signature fits the data; a wrong length or a mismatch throws.
void RsaKey::verifyPss(int sigLen, const void* sig, int len, const void* data, int hashBits,
                       bool anySalt) const {
  const int shaLen = hashBits;
  PLAT_ASSERT(shaLen == 256 || shaLen == 512);
  mbedtls_rsa_context& ctx = impl_->ctx;
  // The library is not told the signature's length and reads as many bytes as the modulus has, so
  // a shorter one must be stopped here.
  if (sigLen != int(ctx.len))
    throw MbedTlsException("RSA verify error: bad length %d (should be %d)", sigLen, int(ctx.len));
  unsigned char hash[64];
  digestOf(hashBits, len, data, false, hash);
  mbedtls_md_type_t md = RsaKeyImpl::mdType(hashBits);
  int ret;
  {
    RsaPaddingScope scope(ctx, MBEDTLS_RSA_PKCS_V21, md);
    // Unless anySalt is set, the salt must be exactly as long as the digest, for example 32 bytes
    // with SHA-256.
    ret = mbedtls_rsa_rsassa_pss_verify_ext(
        &ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, md, unsigned(hashBits / 8), hash, md,
        anySalt ? MBEDTLS_RSA_SALT_LEN_ANY : hashBits / 8, static_cast<const unsigned char*>(sig));
  }
  if (ret) throw MbedTlsException("RSA verify error", ret);
}

// Works like verifyPss with the older padding, which has no salt and for which SHA-1 is also
// accepted.
void RsaKey::verifyPkcs1(int sigLen, const void* sig, int len, const void* data,
                         int hashBits) const {
  const int shaLen = hashBits;
  PLAT_ASSERT(shaLen == 160 || shaLen == 256 || shaLen == 512);
  mbedtls_rsa_context& ctx = impl_->ctx;
  if (sigLen != int(ctx.len))
    throw MbedTlsException("RSA verify error: bad length %d (should be %d)", sigLen, int(ctx.len));
  unsigned char hash[64];
  digestOf(hashBits, len, data, true, hash);
  mbedtls_md_type_t md = RsaKeyImpl::mdType(hashBits);
  int ret;
  {
    RsaPaddingScope scope(ctx, MBEDTLS_RSA_PKCS_V15, md);
    ret = mbedtls_rsa_rsassa_pkcs1_v15_verify(&ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, md,
                                              unsigned(hashBits / 8), hash,
                                              static_cast<const unsigned char*>(sig));
  }
  if (ret) throw MbedTlsException("RSA verify error", ret);
}

// Returns null data until the whole block has arrived. An idle reader means that the length is
// still to be read; afterwards the reader itself remembers how far it got. The length must equal
// that of the modulus, so a 2048-bit key takes only 256.
rdr::Bytes RsaKey::readBlock(rdr::InStream& is) {
  if (reader_.idle()) {
    if (impl_->ctx.len == 0) throw MbedTlsException("RSA key missing", 0);
    int len = is.readU16();
    if (len != int(impl_->ctx.len))
      throw MbedTlsException("RSA decrypt/check error: bad length %d (should be %d)", len,
                             int(impl_->ctx.len));
    reader_.init(&is, len);
  }
  return reader_.read(false);
}

// Moves the checkpoint past the length and the block and makes the reader idle, so that the next
// readBlock expects a new length.
void RsaKey::endBlock(rdr::InStream& is) {
  is.setCheckpoint();
  reader_.reset();
}

namespace {

// Consumes the block once its operation has finished, also on failure.
struct BlockEnd {
  std::function<void()> fn;
  // Runs during unwinding as well, so a block that failed to verify or decrypt is not read a
  // second time.
  ~BlockEnd() { fn(); }
};

}  // namespace

bool RsaKey::readAndVerifyPss(rdr::InStream& is, int len, const void* data, int hashBits,
                              bool anySalt) {
  rdr::Bytes b = readBlock(is);
  if (!b.data) return false;
  // Set up only once the block is complete; ending an incomplete one would lose the reader's
  // progress.
  BlockEnd end{[&] { endBlock(is); }};
  verifyPss(b.length, b.data, len, data, hashBits, anySalt);
  return true;
}

bool RsaKey::readAndVerifyPkcs1(rdr::InStream& is, int len, const void* data, int hashBits) {
  rdr::Bytes b = readBlock(is);
  if (!b.data) return false;
  BlockEnd end{[&] { endBlock(is); }};
  verifyPkcs1(b.length, b.data, len, data, hashBits);
  return true;
}

bool RsaKey::readAndPublicDecrypt(rdr::InStream& is, plat::MBuf<unsigned char>& out) {
  rdr::Bytes b = readBlock(is);
  if (!b.data) return false;
  BlockEnd end{[&] { endBlock(is); }};
  impl_->decrypt(b.length, b.data, out, MBEDTLS_RSA_PKCS_V15, 0, true);
  return true;
}

// ---- RsaPrivateKey ----

RsaPrivateKey::RsaPrivateKey() : timer_(this) {}

RsaPrivateKey::~RsaPrivateKey() {
  // The timer refers back to this object, so a pending generation step must not fire once it is
  // gone.
  timer_.stop();
}

// The base assignment copies the whole context, private numbers included. A running generation's
// callback and bit count are not copied.
void RsaPrivateKey::copy(const RsaPrivateKey& other) {
  RsaKey::operator=(other);
}

// After the public part come D at the modulus width and five numbers at half width: for 2048 bits,
// 256 bytes and five times 128. readBits_ is zeroed only at the end, since it marks the read as
// unfinished and also gives the half width on a retry.
bool RsaPrivateKey::read(rdr::InStream& is) {
  if (!readPublicPart(is, false)) return false;
  if (readBits_ != kNoKey) {
    mbedtls_rsa_context& ctx = impl_->ctx;
    const int w = int(ctx.len);
    const int h = halfWidth(int(readBits_));
    if (!bigNumReadF(is, &ctx.D, w, reader_)) return false;
    mbedtls_mpi* parts[] = {&ctx.P, &ctx.Q, &ctx.DP, &ctx.DQ, &ctx.QP};
    for (mbedtls_mpi* x : parts)
      if (!bigNumReadF(is, x, h, reader_)) return false;
  }
  readBits_ = 0;
  return true;
}

// The order and widths must match read. A 2048-bit key takes 4 + 256 + 256 bytes for the public
// part and 256 + 640 for the private one, 1412 in all.
void RsaPrivateKey::write(rdr::OutStream& os) const {
  RsaKey::write(os, false);
  int nBits = bits();
  if (nBits == 0) return;
  const mbedtls_rsa_context& ctx = impl_->ctx;
  const int h = halfWidth(nBits);
  bigNumWriteF(os, &ctx.D, (nBits + 7) / 8);
  const mbedtls_mpi* parts[] = {&ctx.P, &ctx.Q, &ctx.DP, &ctx.DQ, &ctx.QP};
  for (const mbedtls_mpi* x : parts) bigNumWriteF(os, x, h);
}

// read tests only the public part; this tests whether the private numbers belong to it, and throws
// if they do not.
void RsaPrivateKey::check() const {
  int ret = mbedtls_rsa_check_privkey(&impl_->ctx);
  if (ret) throw MbedTlsException("RSA key invalid", ret);
}

namespace {

using RsaSignFn = int (*)(mbedtls_rsa_context*, int (*)(void*, unsigned char*, size_t), void*, int,
                          mbedtls_md_type_t, unsigned int, const unsigned char*, unsigned char*);

// Signs the digest of the data with one padding and writes U16 length and
// signature.
void signDigest(mbedtls_rsa_context& ctx, int padding, RsaSignFn sign, rdr::OutStream& os, int len,
                const void* data, int hashBits) {
  unsigned char hash[64];
  digestOf(hashBits, len, data, padding == MBEDTLS_RSA_PKCS_V15, hash);
  mbedtls_md_type_t md = RsaKeyImpl::mdType(hashBits);
  plat::MBuf<unsigned char> sig(int(ctx.len));
  int ret;
  {
    // With the private key the library refuses a context whose padding mode does not match the
    // function called, so the mode has to be set around the call.
    RsaPaddingScope scope(ctx, padding, md);
    ret = sign(&ctx, mbedTlsRandom, nullptr, MBEDTLS_RSA_PRIVATE, md, unsigned(hashBits / 8), hash,
               sig.data());
  }
  if (ret) throw MbedTlsException("RSA signature error", ret);
  os.writeU16(uint16_t(sig.length()));
  os.writeBytes(sig.data(), sig.length());
}

}  // namespace

void RsaPrivateKey::signPss(rdr::OutStream& os, int len, const void* data, int hashBits) const {
  const int shaLen = hashBits;
  PLAT_ASSERT(shaLen == 256 || shaLen == 512);
  signDigest(impl_->ctx, MBEDTLS_RSA_PKCS_V21, mbedtls_rsa_rsassa_pss_sign, os, len, data,
             hashBits);
}

void RsaPrivateKey::signPkcs1(rdr::OutStream& os, int len, const void* data, int hashBits) const {
  const int shaLen = hashBits;
  PLAT_ASSERT(shaLen == 160 || shaLen == 256 || shaLen == 512);
  signDigest(impl_->ctx, MBEDTLS_RSA_PKCS_V15, mbedtls_rsa_rsassa_pkcs1_v15_sign, os, len, data,
             hashBits);
}

// A padding error is thrown to the caller, in contrast to decryptPkcs1, but the block has been
// consumed by then.
bool RsaPrivateKey::decryptOaep(rdr::InStream& is, plat::MBuf<unsigned char>& out, int hashBits) {
  rdr::Bytes b = readBlock(is);
  if (!b.data) return false;
  BlockEnd end{[&] { endBlock(is); }};
  impl_->decrypt(b.length, b.data, out, MBEDTLS_RSA_PKCS_V21, hashBits, false);
  return true;
}

// With expectedLen of 0 or more, bad padding or a message of another length is not reported: the
// call returns true and out holds expectedLen random bytes. If 48 is expected and 20 bytes come
// out, the caller gets 48 random ones. A negative expectedLen accepts every length and lets
// padding errors through.
bool RsaPrivateKey::decryptPkcs1(rdr::InStream& is, plat::MBuf<unsigned char>& out,
                                 int expectedLen) {
  rdr::Bytes b = readBlock(is);
  if (!b.data) return false;
  BlockEnd end{[&] { endBlock(is); }};
  auto randomAnswer = [&] {
    out.assign(nullptr, 0, expectedLen);
    if (expectedLen > 0) {
      RandomStream rs;
      for (int i = 0; i < expectedLen; i++) out[i] = rs.readU8();
    }
  };
  try {
    impl_->decrypt(b.length, b.data, out, MBEDTLS_RSA_PKCS_V15, 0, false);
  } catch (MbedTlsException& e) {
    // Only the invalid-padding code is replaced by a random answer; other library errors still
    // reach the caller.
    if (expectedLen < 0 || e.code() != MBEDTLS_ERR_RSA_INVALID_PADDING) throw;
    rsaPrivateKeyLog().debug("Ignoring RSA decrypt error (PKCS#1 v1.5 padding: %s)", e.str());
    randomAnswer();
    return true;
  }
  if (expectedLen >= 0 && out.length() != expectedLen) {
    rsaPrivateKeyLog().debug("Ignoring RSA decrypt length mismatch");
    randomAnswer();
  }
  return true;
}

}  // namespace crypto
