// The mbed TLS context of an RSA key, and the big-number wire helpers.
#pragma once

#include <mbedtls/bignum.h>
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/ByteReader.h"

namespace plat {
class LogSrc;
}  // namespace plat

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace crypto {

// The log source "RsaPrivateKey".
plat::LogSrc& rsaPrivateKeyLog();

class RsaKeyImpl {
 public:
  RsaKeyImpl();
  ~RsaKeyImpl();
  RsaKeyImpl(const RsaKeyImpl&) = delete;
  RsaKeyImpl& operator=(const RsaKeyImpl&) = delete;

  // Free and initialise again: an empty key.
  void reset();

  // Output sized to the modulus byte count.
  void encrypt(int len, const unsigned char* data, plat::MBuf<unsigned char>& out, int padding,
               int hashBits);
  // Output cut to the message length.
  void decrypt(int len, const unsigned char* data, plat::MBuf<unsigned char>& out, int padding,
               int hashBits, bool publicOp);
  bool generateUntil(int nbits, plat::Time deadline, rdr::InStream* source);

  static mbedtls_md_type_t mdType(int hashBits);

  mbedtls_rsa_context ctx;
};

// Sets padding and hash for one operation and puts both back to none.
class RsaPaddingScope {
 public:
  RsaPaddingScope(mbedtls_rsa_context& ctx, int padding, mbedtls_md_type_t md) : ctx_(ctx) {
    ctx_.padding = padding;
    ctx_.hash_id = int(md);
  }
  ~RsaPaddingScope() {
    ctx_.padding = -1;
    ctx_.hash_id = -1;
  }

 private:
  mbedtls_rsa_context& ctx_;
};

bool bigNumReadF(rdr::InStream& is, mbedtls_mpi* x, int width, rdr::ByteReader& reader);
bool bigNumReadV(rdr::InStream& is, mbedtls_mpi* x, rdr::ByteReader& reader, int maxWidth);
void bigNumWriteF(rdr::OutStream& os, const mbedtls_mpi* x, int width);
void bigNumWriteV(rdr::OutStream& os, const mbedtls_mpi* x, int maxWidth, int minWidth);
// Probable prime of exactly `bits` bits, or false with x = 0 once the
// deadline has passed.
bool bigNumGenPrimeUntil(mbedtls_mpi* x, int bits, plat::Time deadline, rdr::InStream* source);

}  // namespace crypto
