/*
 * Computes SHA-1 and SHA-2 digests with mbed TLS, and builds HMAC and HKDF on them. Sha selects a
 * library context by bits_ and takes a message through reset, update and final. HmacSha uses one
 * Sha twice per message, with a pad made from the key each time, and hkdf uses HmacSha once to
 * extract a key and then once per output block. A digest or HMAC under way can be saved to a
 * stream and resumed.
 */
#include "kqcore/base/crypto/Sha.h"

#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <cstring>
#include <utility>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

namespace {

// bits_ decides which member is in use, and it must not change while the context lives. SHA-224
// shares the SHA-256 context and SHA-384 the SHA-512 one.
union ShaContext {
  mbedtls_sha1_context sha1;
  mbedtls_sha256_context sha256;
  mbedtls_sha512_context sha512;
};

ShaContext* shaCtxOf(void* p) {
  return static_cast<ShaContext*>(p);
}

void shaReadExact(rdr::InStream& is, void* out, int len) {
  const unsigned char* p = static_cast<const unsigned char*>(is.readBytes(out, len));
  // readBytes may answer with a pointer to bytes held elsewhere instead of filling out.
  if (p != out) std::memcpy(out, p, size_t(len));
}

}  // namespace

Sha::Sha(int digestBits, bool allowSha1ForLegacyCode) : bits_(digestBits), ctx_(nullptr) {
  PLAT_ASSERT((digestBits == 160 && allowSha1ForLegacyCode) || digestBits == 224 ||
              digestBits == 256 || digestBits == 384 || digestBits == 512);
  ShaContext* c = new ShaContext;
  // Zeroing takes the place of the library's init functions.
  std::memset(c, 0, sizeof(*c));
  ctx_ = c;
  reset();
}

Sha::~Sha() {
  plat::secureZero(ctx_, sizeof(ShaContext));
  delete shaCtxOf(ctx_);
}

void Sha::reset() {
  ShaContext* c = shaCtxOf(ctx_);
  int ret;
  // The last argument of the two SHA-2 calls selects the shorter variant: 224 starts the SHA-256
  // context with 1, 256 with 0.
  if (bits_ == 160)
    ret = mbedtls_sha1_starts_ret(&c->sha1);
  else if (bits_ <= 256)
    ret = mbedtls_sha256_starts_ret(&c->sha256, bits_ == 224);
  else
    ret = mbedtls_sha512_starts_ret(&c->sha512, bits_ == 384);
  PLAT_ASSERT(ret == 0);
}

void Sha::update(int len, const void* data) {
  if (len <= 0) return;
  ShaContext* c = shaCtxOf(ctx_);
  const auto* p = static_cast<const unsigned char*>(data);
  int ret;
  if (bits_ == 160)
    ret = mbedtls_sha1_update_ret(&c->sha1, p, size_t(len));
  else if (bits_ <= 256)
    ret = mbedtls_sha256_update_ret(&c->sha256, p, size_t(len));
  else
    ret = mbedtls_sha512_update_ret(&c->sha512, p, size_t(len));
  PLAT_ASSERT(ret == 0);
}

void Sha::final(void* out, int bufSize) {
  const int digestBits = bits_;
  // clang-format off
  PLAT_ASSERT(bufSize >= digestBits/8);
  // clang-format on
  ShaContext* c = shaCtxOf(ctx_);
  // The library writes a full 32 or 64 bytes even for the truncated variants.
  unsigned char tmp[64];
  int ret;
  if (bits_ == 160)
    ret = mbedtls_sha1_finish_ret(&c->sha1, tmp);
  else if (bits_ <= 256)
    ret = mbedtls_sha256_finish_ret(&c->sha256, tmp);
  else
    ret = mbedtls_sha512_finish_ret(&c->sha512, tmp);
  PLAT_ASSERT(ret == 0);
  // Only the digest's own length is copied, 48 of the 64 bytes for SHA-384; a larger out keeps its
  // remaining bytes.
  std::memcpy(out, tmp, size_t(bits_ / 8));
  plat::secureZero(tmp, sizeof(tmp));
}

// Writes the running state, not a digest, so hashing can go on later. SHA-256 takes 8 + 32 + 64
// bytes and a flag, 105 in all. The arrays go out as they lie in memory, so the reader needs the
// same byte order and context layout.
void Sha::serialize(rdr::OutStream& os) const {
  const ShaContext* c = shaCtxOf(ctx_);
  // The three contexts keep their counts, state and block under the same names.
  auto writeContext = [&os](const auto& s) {
    os.writeBytes(s.total, sizeof(s.total));
    os.writeBytes(s.state, sizeof(s.state));
    os.writeBytes(s.buffer, sizeof(s.buffer));
  };
  if (bits_ == 160) {
    writeContext(c->sha1);
  } else if (bits_ <= 256) {
    writeContext(c->sha256);
    // The states of SHA-224 and SHA-256 have the same size, and this byte lets unserialize tell
    // them apart.
    os.writeU8(c->sha256.is224 ? 1 : 0);
  } else {
    writeContext(c->sha512);
    os.writeU8(c->sha512.is384 ? 1 : 0);
  }
}

void Sha::unserialize(rdr::InStream& is) {
  // Read into a scratch context so that a stream running dry leaves this one intact.
  ShaContext tmp;
  std::memset(&tmp, 0, sizeof(tmp));
  bool flagOk = true;
  auto readContext = [&is](auto& c) {
    shaReadExact(is, c.total, sizeof(c.total));
    shaReadExact(is, c.state, sizeof(c.state));
    shaReadExact(is, c.buffer, sizeof(c.buffer));
  };
  if (bits_ == 160) {
    readContext(tmp.sha1);
  } else if (bits_ <= 256) {
    readContext(tmp.sha256);
    int flag = is.readU8();
    tmp.sha256.is224 = flag;
    // A SHA-256 state offered to a SHA-224 object fails here, and so does a flag other than 0 or
    // 1.
    flagOk = flag == (bits_ == 224 ? 1 : 0);
  } else {
    readContext(tmp.sha512);
    int flag = is.readU8();
    tmp.sha512.is384 = flag;
    flagOk = flag == (bits_ == 384 ? 1 : 0);
  }
  if (!flagOk) {
    plat::secureZero(&tmp, sizeof(tmp));
    throw plat::Exception("Digest state of another size");
  }
  std::memcpy(ctx_, &tmp, sizeof(tmp));
  plat::secureZero(&tmp, sizeof(tmp));
}

// Exchanges the contexts but not bits_, so both objects must have the same digest size.
void Sha::swap(Sha& other) noexcept {
  std::swap(ctx_, other.ctx_);
}

plat::MBuf<unsigned char> Sha::digestStream(int digestBits, rdr::InStream& is,
                                            bool allowSha1ForLegacyCode) {
  Sha sha(digestBits, allowSha1ForLegacyCode);
  try {
    for (;;) {
      // A false check and the EndOfStream exception both end the input; the digest covers what was
      // read up to then.
      if (is.nUnread() == 0 && !is.check(false, 1)) break;
      // Hashes at most 4096 bytes at a time straight from the stream's buffer; setptr then marks
      // them as consumed.
      int n = is.nUnread() < 4096 ? is.nUnread() : 4096;
      const uint8_t* p = is.getPtr();
      sha.update(n, p);
      is.setptr(p + n);
    }
  } catch (rdr::EndOfStream&) {
  }
  plat::MBuf<unsigned char> out(digestBits / 8, true);
  sha.final(out.data(), out.length());
  return out;
}

void shaDigest(int digestBits, int len, const void* data, plat::MBuf<unsigned char>& out,
               bool allowSha1ForLegacyCode) {
  Sha sha(digestBits, allowSha1ForLegacyCode);
  sha.update(len, data);
  out.assign(nullptr, 0, digestBits / 8);
  sha.final(out.data(), out.length());
}

// ---- HMAC ----

HmacSha::HmacSha(int digestBits, int keyLen, const void* key) : sha_(digestBits, true) {
  std::memset(ipad_, 0x36, sizeof(ipad_));
  std::memset(opad_, 0x5c, sizeof(opad_));
  // With a null key the inner pad has not been hashed yet, so setKey or reset must come before the
  // first update.
  if (key) setKey(keyLen, key);
}

HmacSha::~HmacSha() {
  plat::secureZero(ipad_, sizeof(ipad_));
  plat::secureZero(opad_, sizeof(opad_));
}

void HmacSha::setKey(int keyLen, const void* key) {
  const int b = blockSize();
  unsigned char padded[128];
  std::memset(padded, 0, sizeof(padded));
  // With SHA-256 and its 64-byte block, a 100-byte key is replaced by its 32-byte digest followed
  // by zeros.
  if (keyLen > b) {
    Sha keySha(sha_.digestBits(), true);
    keySha.update(keyLen, key);
    keySha.final(padded, sizeof(padded));
  } else if (keyLen > 0) {
    std::memcpy(padded, key, size_t(keyLen));
  }
  // Both pads are filled to 128 bytes for every digest size, though only blockSize() bytes of them
  // are hashed.
  for (int i = 0; i < 128; i++) {
    opad_[i] = padded[i] ^ 0x5c;
    ipad_[i] = padded[i] ^ 0x36;
  }
  plat::secureZero(padded, sizeof(padded));
  reset();
}

void HmacSha::reset() {
  sha_.reset();
  sha_.update(blockSize(), ipad_);
}

void HmacSha::update(int len, const void* data) {
  sha_.update(len, data);
}

// The inner digest is hashed again behind the outer pad. Afterwards sha_ is finished, and reset is
// needed before the next message.
void HmacSha::final(void* out, int bufSize) {
  unsigned char inner[64];
  sha_.final(inner, sizeof(inner));
  sha_.reset();
  sha_.update(blockSize(), opad_);
  sha_.update(digestBytes(), inner);
  plat::secureZero(inner, sizeof(inner));
  sha_.final(out, bufSize);
}

// The pads are the key combined with constants, so the output must be kept as secret as the key.
void HmacSha::serialize(rdr::OutStream& os) const {
  sha_.serialize(os);
  os.writeBytes(ipad_, sizeof(ipad_));
  os.writeBytes(opad_, sizeof(opad_));
}

void HmacSha::unserialize(rdr::InStream& is) {
  // Both parts are read before either is applied.
  Sha sha(sha_.digestBits(), true);
  sha.unserialize(is);
  unsigned char pads[256];
  shaReadExact(is, pads, sizeof(pads));
  // The previous state moves into the local sha, whose destructor wipes it.
  sha_.swap(sha);
  std::memcpy(ipad_, pads, 128);
  std::memcpy(opad_, pads + 128, 128);
  plat::secureZero(pads, sizeof(pads));
}

// ---- HKDF ----

plat::MBuf<unsigned char> hkdf(int digestBits, int outLen, int saltLen, const void* salt,
                               int ikmLen, const void* ikm, int infoLen, const void* info) {
  plat::MBuf<unsigned char> result(0, true);
  if (outLen <= 0) return result;
  const int l = digestBits / 8;
  // The block counter is one byte (RFC 5869: L <= 255 * HashLen).
  if (outLen > 255 * l) throw plat::Exception("HKDF output too long");
  if (infoLen < 0) infoLen = 0;

  unsigned char prk[64];
  {
    // HmacSha sets no key for a null pointer, so a missing salt is passed as a valid pointer with
    // length 0, from which nothing is read.
    static const unsigned char kNoSalt = 0;
    HmacSha extract(digestBits, saltLen > 0 ? saltLen : 0, salt ? salt : &kNoSalt);
    extract.update(ikmLen, ikm);
    extract.final(prk, sizeof(prk));
  }

  // Holds the previous block, then info, then the counter byte, which is the input for every block
  // after the first.
  plat::MBuf<unsigned char> work(l + infoLen + 1, true);
  if (infoLen) std::memcpy(work.data() + l, info, size_t(infoLen));
  work[l + infoLen] = 1;

  // Rounds up to whole blocks: 42 bytes with SHA-256 need 2 blocks, and the 64 bytes are cut to 42
  // at the end.
  const int blocks = (outLen + l - 1) / l;
  result.assign(nullptr, 0, blocks * l);
  HmacSha expand(digestBits, l, prk);
  for (int i = 0; i < blocks; i++) {
    // The constructor has already prepared the first block; after each final the inner pad must be
    // hashed anew.
    if (i > 0) expand.reset();
    // The first block has no predecessor, so its input starts behind the space kept for one.
    if (i == 0)
      expand.update(infoLen + 1, work.data() + l);
    else
      expand.update(work.length(), work.data());
    expand.final(result.data() + i * l, l);
    std::memcpy(work.data(), result.data() + i * l, size_t(l));
    // Counter for the next block. After block 255 it wraps to 0, but no block follows that would
    // use it.
    work[l + infoLen] = static_cast<unsigned char>(i + 2);
  }
  plat::secureZero(prk, sizeof(prk));
  result.resize(outLen);
  return result;
}

}  // namespace crypto
