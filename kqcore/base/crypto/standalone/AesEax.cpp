/*
 * Encrypts and authenticates messages with EAX, running two CMACs and a CTR keystream side by side
 * under one AES key. After setKey, a message goes through startMessage, then header and data in
 * pieces, then computeTag. The two MACs have separate states, so header and data pieces may be
 * interleaved. In each MAC and in the keystream a position of 16 means that a block must be
 * encrypted before more bytes are taken, and startMessage puts all three there.
 */
#include "kqcore/base/crypto/standalone/AesEax.h"

#include <cstring>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/mbedtls/aesMbedTlsSerialize.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

namespace {

// Multiplication by x in GF(2^128), big-endian bit order.
void dbl(unsigned char* out, const unsigned char* in) {
  // The shift drops the top bit, so it is saved first and folded back as 0x87. A block of 0x80 and
  // fifteen zero bytes becomes fifteen zero bytes and 0x87.
  unsigned char carry = in[0] >> 7;
  for (int i = 0; i < 15; i++) out[i] = static_cast<unsigned char>((in[i] << 1) | (in[i + 1] >> 7));
  out[15] = static_cast<unsigned char>(in[15] << 1);
  if (carry) out[15] ^= 0x87;
}

void xorInto(unsigned char* dst, const unsigned char* src, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] ^= src[i];
}

void tweak(unsigned char* b, unsigned char t) {
  std::memset(b, 0, AesEax::kBlock);
  b[AesEax::kBlock - 1] = t;
}

void writeU64(rdr::OutStream& os, uint64_t v) {
  os.writeU32(uint32_t(v >> 32));
  os.writeU32(uint32_t(v));
}

uint64_t readU64(rdr::InStream& is) {
  // The high half needs its own statement: the operands of | have no fixed evaluation order, so
  // two reads in one expression could swap the halves.
  uint64_t hi = is.readU32();
  return (hi << 32) | is.readU32();
}

}  // namespace

AesEax::AesEax() {
  // end() frees the context before initialising it again, so it must already be an initialised
  // one.
  mbedtls_aes_init(&aes_);
  end();
}

AesEax::~AesEax() {
  end();
}

void AesEax::end() {
  mbedtls_aes_free(&aes_);
  plat::secureZero(ctr_, sizeof(ctr_));
  plat::secureZero(keystream_, sizeof(keystream_));
  plat::secureZero(headerMac_, sizeof(headerMac_));
  plat::secureZero(cipherMac_, sizeof(cipherMac_));
  plat::secureZero(n_, sizeof(n_));
  plat::secureZero(k1_, sizeof(k1_));
  plat::secureZero(k2_, sizeof(k2_));
  mbedtls_aes_init(&aes_);
  headerPos_ = keystreamPos_ = cipherPos_ = 0;
}

void AesEax::block(unsigned char* b) {
  // An unkeyed context has no round keys to run.
  PLAT_ASSERT(keyed());
  int ret = mbedtls_aes_crypt_ecb(&aes_, MBEDTLS_AES_ENCRYPT, b, b);
  if (ret) throw MbedTlsException("mbedtls_aes_crypt_ecb", ret);
}

void AesEax::setKey(const unsigned char* key, int len) {
  end();
  int ret = mbedtls_aes_setkey_enc(&aes_, key, unsigned(len) * 8);
  if (ret) throw MbedTlsException("mbedtls_aes_setkey_enc", ret);
  // The subkeys come from the encrypted zero block, doubled once for k1_ and twice for k2_. They
  // depend on the key alone, so messages share them.
  unsigned char l[kBlock] = {};
  block(l);
  dbl(k1_, l);
  dbl(k2_, k1_);
  plat::secureZero(l, sizeof(l));
}

// A full block waits for more data because the last one must first be mixed with a subkey in
// macFinish. After startMessage, 20 bytes encrypt the tweak block, absorb and encrypt 16 bytes,
// and leave pos at 4.
void AesEax::macAdd(unsigned char* state, uint64_t& pos, const unsigned char* data, size_t len) {
  while (len > 0) {
    if (pos == kBlock) {
      // More data follows, so the full block is not the last one.
      block(state);
      pos = 0;
    }
    size_t n = kBlock - size_t(pos);
    if (n > len) n = len;
    xorInto(state + pos, data, n);
    pos += n;
    data += n;
    len -= n;
  }
}

void AesEax::macFinish(unsigned char* state, uint64_t pos) {
  // Separate subkeys keep a short block padded with 0x80 distinct from a full block with the same
  // bytes. With no data at all, the tweak block itself is the full last block.
  if (pos == kBlock) {
    xorInto(state, k1_, kBlock);
  } else {
    state[pos] ^= 0x80;
    xorInto(state, k2_, kBlock);
  }
  block(state);
}

void AesEax::startMessage(const unsigned char* nonce, size_t len) {
  tweak(n_, 0);
  uint64_t pos = kBlock;
  macAdd(n_, pos, nonce, len);
  macFinish(n_, pos);
  std::memcpy(ctr_, n_, kBlock);
  tweak(headerMac_, 1);
  tweak(cipherMac_, 2);
  headerPos_ = keystreamPos_ = cipherPos_ = kBlock;
}

void AesEax::addHeader(const unsigned char* data, size_t len) {
  macAdd(headerMac_, headerPos_, data, len);
}

void AesEax::ctr(unsigned char* data, size_t len) {
  while (len > 0) {
    if (keystreamPos_ == kBlock) {
      std::memcpy(keystream_, ctr_, kBlock);
      block(keystream_);
      // The counter is one 128-bit big-endian number: a byte that wraps to 0 carries into the one
      // before it, so an ending of 00 ff becomes 01 00.
      for (int i = kBlock - 1; i >= 0; i--)
        if (++ctr_[i] != 0) break;
      keystreamPos_ = 0;
    }
    size_t n = kBlock - size_t(keystreamPos_);
    if (n > len) n = len;
    xorInto(data, keystream_ + keystreamPos_, n);
    keystreamPos_ += n;
    data += n;
    len -= n;
  }
}

void AesEax::encrypt(unsigned char* data, size_t len) {
  ctr(data, len);
  macAdd(cipherMac_, cipherPos_, data, len);
}

void AesEax::decrypt(unsigned char* data, size_t len) {
  macAdd(cipherMac_, cipherPos_, data, len);
  ctr(data, len);
}

void AesEax::computeTag(unsigned char* out, size_t len) {
  PLAT_ASSERT(len <= size_t(kBlock));
  // Both MACs are finished in place, so a second call would give a different tag; the next message
  // needs startMessage.
  macFinish(headerMac_, headerPos_);
  macFinish(cipherMac_, cipherPos_);
  unsigned char tag[kBlock];
  for (int i = 0; i < kBlock; i++) tag[i] = n_[i] ^ headerMac_[i] ^ cipherMac_[i];
  std::memcpy(out, tag, len);
  plat::secureZero(tag, sizeof(tag));
}

void AesEax::encryptMessage(const unsigned char* nonce, size_t nonceLen,
                            const unsigned char* header, size_t headerLen, unsigned char* msg,
                            size_t msgLen, unsigned char* tag, size_t tagLen) {
  startMessage(nonce, nonceLen);
  addHeader(header, headerLen);
  encrypt(msg, msgLen);
  computeTag(tag, tagLen);
}

int AesEax::decryptMessage(const unsigned char* nonce, size_t nonceLen, const unsigned char* header,
                           size_t headerLen, unsigned char* msg, size_t msgLen,
                           const unsigned char* tag, size_t tagLen) {
  startMessage(nonce, nonceLen);
  addHeader(header, headerLen);
  decrypt(msg, msgLen);
  unsigned char want[kBlock];
  computeTag(want, tagLen);
  // The message was decrypted before this comparison, so on -1 the caller must discard what `msg`
  // holds.
  bool ok = plat::constantTimeEqual(want, tag, tagLen);
  plat::secureZero(want, sizeof(want));
  return ok ? 0 : -1;
}

void AesEax::serialize(rdr::OutStream& os) const {
  for (const unsigned char* b : {ctr_, keystream_, headerMac_, cipherMac_, n_, k1_, k2_})
    os.writeBytes(b, kBlock);
  aesSerialize(os, &aes_);
  writeU64(os, headerPos_);
  writeU64(os, keystreamPos_);
  writeU64(os, cipherPos_);
}

void AesEax::unserialize(rdr::InStream& is) {
  unsigned char blocks[7][kBlock];
  for (auto& b : blocks) {
    const uint8_t* p = is.readBytes(b, kBlock);
    if (p != b) std::memcpy(b, p, kBlock);
  }
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  try {
    aesUnserialize(is, &aes);
    uint64_t headerPos = readU64(is);
    uint64_t keystreamPos = readU64(is);
    uint64_t cipherPos = readU64(is);
    // The positions index 16-byte blocks.
    if (headerPos > kBlock || keystreamPos > kBlock || cipherPos > kBlock)
      throw plat::Exception("AES-EAX state: position exceeds the block");
    // Up to here everything was read into locals, so a throw leaves this object with its old key
    // and state.
    end();
    unsigned char* dst[7] = {ctr_, keystream_, headerMac_, cipherMac_, n_, k1_, k2_};
    for (int i = 0; i < 7; i++) std::memcpy(dst[i], blocks[i], kBlock);
    aes_.nr = aes.nr;
    std::memcpy(aes_.buf, aes.buf, sizeof(aes.buf));
    // The pointer is rebuilt from its offset, because aes.rk points into the local context, which
    // is gone after the return.
    aes_.rk = aes_.buf + (aes.rk - aes.buf);
    headerPos_ = headerPos;
    keystreamPos_ = keystreamPos;
    cipherPos_ = cipherPos;
  } catch (...) {
    mbedtls_aes_free(&aes);
    plat::secureZero(blocks, sizeof(blocks));
    throw;
  }
  mbedtls_aes_free(&aes);
  plat::secureZero(blocks, sizeof(blocks));
}

}  // namespace crypto
