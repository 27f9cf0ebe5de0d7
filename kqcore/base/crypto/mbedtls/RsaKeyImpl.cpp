/*
 * Owns the mbed TLS context of a key and moves big numbers over streams. encrypt and decrypt size
 * the output, set the padding for one library call through RsaPaddingScope and turn error codes
 * into exceptions. The read functions take a zero in x to mean not read yet, so a caller can
 * repeat a whole sequence of reads after a false return and carry on where it stopped.
 */
#include "kqcore/base/crypto/mbedtls/RsaKeyImpl.h"

#include <cstring>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

RsaKeyImpl::RsaKeyImpl() {
  mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
  // -1 names neither padding, so the context has a usable mode only inside an RsaPaddingScope.
  ctx.padding = -1;
  ctx.hash_id = -1;
}

RsaKeyImpl::~RsaKeyImpl() {
  mbedtls_rsa_free(&ctx);
}

void RsaKeyImpl::reset() {
  mbedtls_rsa_free(&ctx);
  mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
  ctx.padding = -1;
  ctx.hash_id = -1;
}

mbedtls_md_type_t RsaKeyImpl::mdType(int hashBits) {
  const int l = hashBits;
  PLAT_ASSERT(l == 160 || l == 256 || l == 512);
  return l == 160 ? MBEDTLS_MD_SHA1 : l == 256 ? MBEDTLS_MD_SHA256 : MBEDTLS_MD_SHA512;
}

void RsaKeyImpl::encrypt(int len, const unsigned char* data, plat::MBuf<unsigned char>& out,
                         int padding, int hashBits) {
  mbedtls_md_type_t md = padding == MBEDTLS_RSA_PKCS_V21 ? mdType(hashBits) : MBEDTLS_MD_NONE;
  out.assign(nullptr, 0, int(ctx.len));
  RsaPaddingScope scope(ctx, padding, md);
  int ret;
  if (padding == MBEDTLS_RSA_PKCS_V21)
    ret = mbedtls_rsa_rsaes_oaep_encrypt(&ctx, mbedTlsRandom, nullptr, MBEDTLS_RSA_PUBLIC, nullptr,
                                         0, size_t(len), data, out.data());
  else
    ret = mbedtls_rsa_rsaes_pkcs1_v15_encrypt(&ctx, mbedTlsRandom, nullptr, MBEDTLS_RSA_PUBLIC,
                                              size_t(len), data, out.data());
  if (ret) throw MbedTlsException("RSA encrypt error", ret);
}

namespace {
struct ByteView {
  int len;
  int length() const { return len; }
};
}  // namespace

// The library reads one modulus length from dataPtr without being told its size, hence the assert.
// The message length is known only afterwards, so out starts at full size and is cut: with a
// 2048-bit key and a 48-byte message it goes from 256 bytes to 48. On failure out is emptied
// before the throw.
void RsaKeyImpl::decrypt(int dataLen, const unsigned char* dataPtr, plat::MBuf<unsigned char>& out,
                         int padding, int hashBits, bool publicOp) {
  const ByteView data{dataLen};
  const size_t len = ctx.len;
  // clang-format off
  PLAT_ASSERT(data.length() >= (int)len);
  // clang-format on
  mbedtls_md_type_t md = padding == MBEDTLS_RSA_PKCS_V21 ? mdType(hashBits) : MBEDTLS_MD_NONE;
  // Set before the buffer receives the decrypted message.
  out.setWipe(true);
  out.assign(nullptr, 0, int(len));
  size_t olen = 0;
  int ret;
  {
    RsaPaddingScope scope(ctx, padding, md);
    int mode = publicOp ? MBEDTLS_RSA_PUBLIC : MBEDTLS_RSA_PRIVATE;
    if (padding == MBEDTLS_RSA_PKCS_V21)
      ret = mbedtls_rsa_rsaes_oaep_decrypt(&ctx, mbedTlsRandom, nullptr, mode, nullptr, 0, &olen,
                                           dataPtr, out.data(), len);
    else
      ret = mbedtls_rsa_rsaes_pkcs1_v15_decrypt(&ctx, mbedTlsRandom, nullptr, mode, &olen, dataPtr,
                                                out.data(), len);
  }
  if (ret) {
    out.clear();
    throw MbedTlsException("RSA decrypt error", ret);
  }
  out.resize(int(olen));
}

// ---- Big numbers on streams ----

namespace {

// The number from a completed read; the checkpoint moves past it.
void finishNumber(rdr::InStream& is, mbedtls_mpi* x, rdr::Bytes b, rdr::ByteReader& reader) {
  int ret = mbedtls_mpi_read_binary(x, b.data, size_t(b.length));
  reader.reset();
  // Zero is refused because it would look like a number not read yet, and a retry would then fill
  // it from the bytes of the next one.
  if (ret || mbedtls_mpi_cmp_int(x, 0) == 0) {
    mbedtls_mpi_lset(x, 0);
    throw BigNumOverflow("bigNumReadF invalid bytes");
  }
  is.setCheckpoint();
}

}  // namespace

// Reads exactly width bytes, most significant first. A non-zero x counts as done and is left
// alone, so x must be zero before a new key is read.
bool bigNumReadF(rdr::InStream& is, mbedtls_mpi* x, int width, rdr::ByteReader& reader) {
  if (mbedtls_mpi_cmp_int(x, 0) != 0) return true;
  reader.init(&is, width);
  rdr::Bytes b = reader.read(false);
  if (!b.data) return false;
  finishNumber(is, x, b, reader);
  return true;
}

bool bigNumReadV(rdr::InStream& is, mbedtls_mpi* x, rdr::ByteReader& reader, int maxWidth) {
  if (mbedtls_mpi_cmp_int(x, 0) != 0) return true;
  // An idle reader means that the U16 length is still to come. After init a retry goes straight on
  // with the value and does not take its bytes for a length.
  if (reader.idle()) {
    int width = is.readU16();
    if (width > maxWidth) throw BigNumOverflow("bigNumReadV overflow");
    // An empty exponent is no number.
    if (width == 0) throw BigNumOverflow("bigNumReadF invalid bytes");
    reader.init(&is, width);
  }
  rdr::Bytes b = reader.read(false);
  if (!b.data) return false;
  finishNumber(is, x, b, reader);
  return true;
}

// Pads with leading zeros to the fixed width: 65537 at width 4 becomes 00 01 00 01. A number that
// does not fit throws before any of its bytes reach the stream.
void bigNumWriteF(rdr::OutStream& os, const mbedtls_mpi* x, int width) {
  unsigned char stackBuf[1024];
  plat::MBuf<unsigned char> heapBuf(0, true);
  unsigned char* buf = stackBuf;
  if (width > int(sizeof(stackBuf))) {
    heapBuf.assign(nullptr, 0, width);
    buf = heapBuf.data();
  }
  int ret = mbedtls_mpi_write_binary(x, buf, size_t(width));
  if (ret) throw BigNumOverflow("bigNumWriteF overflow");
  os.writeBytes(buf, width);
  // Wipes just the part of the stack buffer that was used; the heap buffer was created with its
  // wipe flag set.
  plat::secureZero(stackBuf, sizeof(stackBuf) < size_t(width) ? sizeof(stackBuf) : size_t(width));
}

// Uses the number's own size, held between the two limits: 65537 with limits 256 and 0 is written
// with width 3.
void bigNumWriteV(rdr::OutStream& os, const mbedtls_mpi* x, int maxWidth, int minWidth) {
  int size = int(mbedtls_mpi_size(x));
  int width = size < maxWidth ? size : maxWidth;
  if (width < minWidth) width = minWidth;
  os.writeU16(uint16_t(width));
  bigNumWriteF(os, x, width);
}

}  // namespace crypto
