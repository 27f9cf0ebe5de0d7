/*
 * Protects a byte stream as AES-GCM messages whose two-byte length header is authenticated but not
 * encrypted. The sender encrypts a buffered message in place in one call; the receiver starts a
 * message at its header, decrypts payload as it arrives and compares the tag at the end. Both
 * sides step their own nonce once per message, so messages have to be opened in the order they
 * were sent. The rest carries key schedule, nonce and mid-message cipher state across a connection
 * hand-over.
 */
#include "kqcore/base/crypto/AesGcmStream.h"

#include <mbedtls/cipher.h>
#include <mbedtls/gcm.h>

#include <cstring>
#include <utility>

#include "kqcore/base/crypto/LeCounter.h"
#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/mbedtls/aesMbedTlsSerialize.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

namespace {

constexpr int kGcmTagLen = 16;
constexpr int kNonceLen = 12;
// HL, HH, len, add_len, base_ectr, y, buf.
constexpr int kGcmRawBytes = 16 * 8 + 16 * 8 + 8 + 8 + 16 + 16 + 16;

void gcmCheck(int ret, const char* call) {
  if (ret) throw MbedTlsException(call, ret);
}

// readBytes may return a pointer to the bytes elsewhere instead of filling out, so they are copied
// when the pointer differs.
void gcmReadExact(rdr::InStream& is, void* out, int len) {
  const uint8_t* p = is.readBytes(out, len);
  if (p != out) std::memcpy(out, p, size_t(len));
}

mbedtls_gcm_context* newGcm() {
  auto* gcm = new mbedtls_gcm_context;
  mbedtls_gcm_init(gcm);
  return gcm;
}

void deleteGcm(mbedtls_gcm_context* gcm) {
  mbedtls_gcm_free(gcm);  // wipes the context
  delete gcm;
}

void setGcmKey(mbedtls_gcm_context* gcm, const plat::MBuf<unsigned char>& key) {
  gcmCheck(mbedtls_gcm_setkey(gcm, MBEDTLS_CIPHER_ID_AES, key.data(), unsigned(key.length()) * 8),
           "mbedtls_gcm_setkey");
}

void writeRaw(rdr::OutStream& os, const mbedtls_gcm_context* g) {
  // The numbers go out in the host's byte order, so both ends of a hand-over need the same one.
  // readRaw takes the fields in this same order.
  unsigned char raw[kGcmRawBytes];
  unsigned char* p = raw;
  auto put = [&p](const void* src, size_t n) {
    std::memcpy(p, src, n);
    p += n;
  };
  put(g->HL, sizeof(g->HL));
  put(g->HH, sizeof(g->HH));
  put(&g->len, sizeof(g->len));
  put(&g->add_len, sizeof(g->add_len));
  put(g->base_ectr, sizeof(g->base_ectr));
  put(g->y, sizeof(g->y));
  put(g->buf, sizeof(g->buf));
  os.writeBytes(raw, kGcmRawBytes);
  plat::secureZero(raw, sizeof(raw));
}

void readRaw(const unsigned char* raw, mbedtls_gcm_context* g) {
  const unsigned char* p = raw;
  auto get = [&p](void* dst, size_t n) {
    std::memcpy(dst, p, n);
    p += n;
  };
  get(g->HL, sizeof(g->HL));
  get(g->HH, sizeof(g->HH));
  get(&g->len, sizeof(g->len));
  get(&g->add_len, sizeof(g->add_len));
  get(g->base_ectr, sizeof(g->base_ectr));
  get(g->y, sizeof(g->y));
  get(g->buf, sizeof(g->buf));
}

void serializeGcm(rdr::OutStream& os, const unsigned char nonce[kNonceLen],
                  const mbedtls_gcm_context* g) {
  const mbedtls_cipher_context_t& c = g->cipher_ctx;
  os.writeBytes(nonce, kNonceLen);
  os.writeU32(uint32_t(c.key_bitlen));
  os.writeU8(uint8_t(c.operation));
  os.writeBytes(c.unprocessed_data, 16);
  os.writeU32(uint32_t(c.unprocessed_len));
  os.writeBytes(c.iv, 16);
  os.writeU32(uint32_t(c.iv_size));
  // A context without a key has neither cipher context nor cipher info; the flags tell
  // unserializeGcm which optional parts follow.
  os.writeU8(c.cipher_ctx ? 1 : 0);
  if (c.cipher_ctx) aesSerialize(os, static_cast<const mbedtls_aes_context*>(c.cipher_ctx));
  os.writeU8(c.cipher_info ? 1 : 0);
  if (c.cipher_info) os.writeU32(uint32_t(c.cipher_info->mode));
  writeRaw(os, g);
  os.writeU32(uint32_t(g->mode));
}

// Reads the whole state into temporaries and checks it before the context
// is touched: a corrupt record fails the hand-over, it never steers the
// cipher code outside its buffers.
void unserializeGcm(rdr::InStream& is, unsigned char nonce[kNonceLen], mbedtls_gcm_context* g) {
  unsigned char nonceIn[kNonceLen];
  gcmReadExact(is, nonceIn, kNonceLen);
  uint32_t keyBits = is.readU32();
  // The sign matters: the library's MBEDTLS_OPERATION_NONE is -1, is written as the byte 255 and
  // must come back as -1.
  int operation = int(int8_t(is.readU8()));
  unsigned char unprocessed[16];
  gcmReadExact(is, unprocessed, 16);
  uint32_t unprocessedLen = is.readU32();
  unsigned char iv[16];
  gcmReadExact(is, iv, 16);
  uint32_t ivSize = is.readU32();
  bool hasAes = is.readU8() != 0;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  // Wipes the temporary key schedule on all ways out, including the throws below.
  struct AesWipe {
    mbedtls_aes_context* a;
    ~AesWipe() { mbedtls_aes_free(a); }
  } aesWipe{&aes};
  if (hasAes) aesUnserialize(is, &aes);
  bool hasInfo = is.readU8() != 0;
  uint32_t cipherMode = hasInfo ? is.readU32() : 0;
  unsigned char raw[kGcmRawBytes];
  gcmReadExact(is, raw, kGcmRawBytes);
  int gcmMode = int(is.readU32());

  const mbedtls_cipher_info_t* info = nullptr;
  if (hasAes != hasInfo) throw plat::Exception("AES-GCM state: cipher without key schedule");
  if (hasInfo) {
    if (keyBits != 128 && keyBits != 256) throw plat::Exception("AES-GCM state: bad key length");
    // GCM runs the block cipher forwards for both encryption and decryption, so an encrypting ECB
    // cipher is right for either direction.
    if (cipherMode != MBEDTLS_MODE_ECB || operation != MBEDTLS_ENCRYPT)
      throw plat::Exception("AES-GCM state: bad cipher mode");
    info = mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_AES, int(keyBits), MBEDTLS_MODE_ECB);
    if (!info) throw plat::Exception("AES-GCM state: bad cipher mode");
    if (aes.nr != aesRoundsFor(int(keyBits)))
      throw plat::Exception("AES-GCM state: rounds do not match the key length");
  }
  if (unprocessedLen > 16 || ivSize > 16) throw plat::Exception("AES-GCM state: bad cipher state");
  if (gcmMode != MBEDTLS_GCM_ENCRYPT && gcmMode != MBEDTLS_GCM_DECRYPT)
    throw plat::Exception("AES-GCM state: bad mode");

  if (!hasInfo) {
    mbedtls_gcm_free(g);
    mbedtls_gcm_init(g);
  } else {
    mbedtls_cipher_context_t& c = g->cipher_ctx;
    // Setup allocates the AES context, needed when this object has had no key yet. It is the last
    // step that can fail, so it comes before the fields are overwritten.
    if (!c.cipher_ctx) gcmCheck(mbedtls_cipher_setup(&c, info), "mbedtls_cipher_setup");
    c.cipher_info = info;
    c.key_bitlen = int(keyBits);
    c.operation = mbedtls_operation_t(operation);
    std::memcpy(c.unprocessed_data, unprocessed, 16);
    c.unprocessed_len = unprocessedLen;
    std::memcpy(c.iv, iv, 16);
    c.iv_size = ivSize;
    auto* dst = static_cast<mbedtls_aes_context*>(c.cipher_ctx);
    dst->nr = aes.nr;
    std::memcpy(dst->buf, aes.buf, sizeof(aes.buf));
    // rk points into the structure's own buf. Copying the pointer would leave it aimed at the
    // temporary, so its offset is applied to the new buffer.
    dst->rk = dst->buf + (aes.rk - aes.buf);
  }
  readRaw(raw, g);
  g->mode = gcmMode;
  std::memcpy(nonce, nonceIn, kNonceLen);
  plat::secureZero(raw, sizeof(raw));
  plat::secureZero(unprocessed, sizeof(unprocessed));
}

}  // namespace

// ---- Out ----

AesGcmOutStream::AesGcmOutStream(rdr::OutStream* out, int bufSize)
    : TaggedOutStream(out, kGcmTagLen, bufSize), gcm_(newGcm()) {}

AesGcmOutStream::~AesGcmOutStream() {
  plat::secureZero(nonce_, sizeof(nonce_));
  deleteGcm(gcm_);
}

void AesGcmOutStream::setKey(const plat::MBuf<unsigned char>& key, const unsigned char nonce[12]) {
  PLAT_ASSERT((key.length() == 16) || (key.length() == 32));
  // Bytes already buffered would otherwise go out under the new key.
  PLAT_ASSERT(!plainLen());
  setGcmKey(gcm_, key);
  std::memcpy(nonce_, nonce, kNonceLen);
}

bool AesGcmOutStream::protectMessage() {
  const int len = plainLen();
  unsigned char* f = frame();
  // The length field is the additional data. For a 5-byte payload, f[2..6] is encrypted in place
  // and the tag fills f[7..22].
  gcmCheck(mbedtls_gcm_crypt_and_tag(gcm_, MBEDTLS_GCM_ENCRYPT, size_t(len), nonce_, kNonceLen, f,
                                     2, f + 2, f + 2, kGcmTagLen, f + 2 + len),
           "mbedtls_gcm_crypt_and_tag");
  incrementLe(nonce_, kNonceLen);
  return true;
}

void AesGcmOutStream::serialize(rdr::OutStream& os) {
  TaggedOutStream::serialize(os);
  serializeGcm(os, nonce_, gcm_);
}

void AesGcmOutStream::unserialize(rdr::InStream& is) {
  State base = readState(is);
  // readState has checked the base part without applying it, and adoptState cannot throw. If this
  // call refuses the record, neither part has changed.
  unserializeGcm(is, nonce_, gcm_);
  adoptState(std::move(base));
}

// ---- In ----

AesGcmInStream::AesGcmInStream(rdr::InStream* in, int bufSize)
    : TaggedInStream(in, kGcmTagLen, false, bufSize), gcm_(newGcm()) {}

AesGcmInStream::~AesGcmInStream() {
  plat::secureZero(nonce_, sizeof(nonce_));
  deleteGcm(gcm_);
}

void AesGcmInStream::setKey(const plat::MBuf<unsigned char>& key, const unsigned char nonce[12]) {
  PLAT_ASSERT((key.length() == 16) || (key.length() == 32));
  const bool inMsg = inMessage();
  // A new key would discard the GCM state of a message in progress.
  PLAT_ASSERT(!inMsg);
  setGcmKey(gcm_, key);
  std::memcpy(nonce_, nonce, kNonceLen);
}

void AesGcmInStream::processHeader(const unsigned char* header) {
  gcmCheck(mbedtls_gcm_starts(gcm_, MBEDTLS_GCM_DECRYPT, nonce_, kNonceLen, header, 2),
           "mbedtls_gcm_starts");
  // The library has taken the nonce into its own state, so nonce_ already belongs to the next
  // message while this one is being read.
  incrementLe(nonce_, kNonceLen);
}

void AesGcmInStream::processPayload(unsigned char*, int) {
  // The library takes whole blocks except in its last call of a message.
  const uint32_t done = receivedPlain();
  const uint32_t have = receivedCipher();
  // Holds back an incomplete block while more payload is due: with 40 bytes received and 16
  // decrypted, upto is 32 and 16 more are decrypted. Once nothing remains, the last 8 go through
  // as well.
  const uint32_t upto = remainingPayload() == 0 ? have : have & ~15u;
  if (upto <= done) return;
  gcmCheck(mbedtls_gcm_update(gcm_, upto - done, cipherBuffer() + done, plainTail()),
           "mbedtls_gcm_update");
  addPlain(int(upto - done));
}

bool AesGcmInStream::checkTag(const unsigned char* tag) {
  unsigned char want[kGcmTagLen];
  gcmCheck(mbedtls_gcm_finish(gcm_, want, kGcmTagLen), "mbedtls_gcm_finish");
  // A mismatch throws below, so this method returns true or not at all. The comparison takes the
  // same time wherever the tags differ.
  bool ok = plat::constantTimeEqual(want, tag, kGcmTagLen);
  plat::secureZero(want, sizeof(want));
  if (!ok) throw plat::Exception("AES authentication failure");
  return true;
}

void AesGcmInStream::serialize(rdr::OutStream& os) {
  TaggedInStream::serialize(os);
  serializeGcm(os, nonce_, gcm_);
}

void AesGcmInStream::unserialize(rdr::InStream& is) {
  State base = readState(is);
  // Decryption runs in whole blocks until the message's last chunk.
  const uint32_t done = base.recvPlain;
  const uint32_t have = base.recvCipher;
  // With 40 bytes received mid-message, done has to be 32. Should done exceed have, the unsigned
  // difference wraps to a huge value and the test fails.
  bool ok = base.remaining == 0 ? done == have : done % 16 == 0 && have - done < 16;
  if (base.inMsg && !ok) throw plat::Exception("AES-GCM state: inconsistent decryption state");
  unserializeGcm(is, nonce_, gcm_);
  adoptState(std::move(base));
}

}  // namespace crypto
