/*
 * Reads private keys from PEM text through mbed TLS and converts them to the program's own RSA and
 * EC key classes. A key is parsed in the constructor, which also records its kind; each conversion
 * checks that kind first. The numbers travel through a temporary byte string that the target class
 * reads back, so its layout has to match what that class's reader expects. A wrong or missing
 * password has its own exception type, which create() turns into a null pointer.
 */
#include "kqcore/libs/ssl/mbedtls/MbedTlsPrivateKey.h"

#include <mbedtls/ecp.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/libs/ssl/SslException.h"

namespace ssl {

namespace {

const char kBadPassword[] = "BadPassword";

// Big-endian bytes of `n`, `len` long, appended to `out`.
void appendNumber(std::vector<uint8_t>& out, const mbedtls_mpi& n, size_t len) {
  size_t at = out.size();
  out.resize(at + len);
  // Shorter numbers are padded with zeros in front: 65537 in 256 bytes becomes 253 zeros and then
  // 01 00 01. One that does not fit in `len` is an error.
  if (mbedtls_mpi_write_binary(&n, out.data() + at, len) != 0)
    throw plat::Exception("Private key number too large");
}

// Key material in a vector that is wiped when it goes.
struct Secret : std::vector<uint8_t> {
  ~Secret() {
    if (!empty()) plat::secureZero(data(), size());
  }
};

// Whether the text is a key that only a password opens.
bool needsPassword(const char* pem) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  // Parsing again without a password makes the library say whether the key is encrypted at all.
  int ret = mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(pem), strlen(pem) + 1,
                                 nullptr, 0);
  mbedtls_pk_free(&pk);
  return ret == MBEDTLS_ERR_PK_PASSWORD_REQUIRED;
}

}  // namespace

SslPrivateKeyPtr SslPrivateKey::create(const char* text, const char* password) {
  try {
    return SslPrivateKeyPtr(new MbedTlsPrivateKey(text, password));
  } catch (SslException& e) {
    // Null lets the caller tell a password problem from a damaged key, which still throws.
    if (strcmp(e.type(), kBadPassword) == 0) return SslPrivateKeyPtr();
    throw;
  }
}

MbedTlsPrivateKey::MbedTlsPrivateKey(const char* pem, const char* password) {
  mbedtls_pk_init(&pk_);
  // The library recognises PEM only if the length includes the terminating null byte, hence the +
  // 1.
  int ret = mbedtls_pk_parse_key(&pk_, reinterpret_cast<const unsigned char*>(pem), strlen(pem) + 1,
                                 reinterpret_cast<const unsigned char*>(password),
                                 password ? strlen(password) : 0);
  if (ret != 0) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    mbedtls_pk_free(&pk_);
    SslException e(kInvalidKey, crypto::MbedTlsException("", ret).str());
    // The library tells a wrong password by the first bytes it decrypts
    // (or their padding), which about one wrong password in 500 passes:
    // what then fails to parse was still opened with the wrong password.
    if (ret == MBEDTLS_ERR_PK_PASSWORD_REQUIRED || ret == MBEDTLS_ERR_PK_PASSWORD_MISMATCH ||
        (password && needsPassword(pem)))
      e.setType(kBadPassword);
    throw e;
  }
  mbedtls_pk_type_t type = mbedtls_pk_get_type(&pk_);
  if (type == MBEDTLS_PK_RSA)
    kind_ = kPrivateKeyRsa;
  else if (type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECDSA)
    kind_ = kPrivateKeyEc;
}

MbedTlsPrivateKey::~MbedTlsPrivateKey() {
  mbedtls_pk_free(&pk_);
}

crypto::RsaPrivateKey* MbedTlsPrivateKey::toRsaPrivateKey() const {
  if (kind_ != kPrivateKeyRsa) throw plat::Exception("Private key is not an RSA key");
  const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk_);
  size_t bits = mbedtls_mpi_bitlen(&rsa->N);
  // Modulus and exponents take the full width, primes and CRT values half of it, rounded up. For
  // 2048 bits that is 256 and 128 bytes, or 1412 in all with the 4-byte bit count.
  size_t full = (bits + 7) / 8, half = ((bits + 1) / 2 + 7) / 8;
  Secret wire;
  for (int shift : {24, 16, 8, 0}) wire.push_back(uint8_t(bits >> shift));
  appendNumber(wire, rsa->N, full);
  appendNumber(wire, rsa->E, full);
  appendNumber(wire, rsa->D, full);
  for (const mbedtls_mpi* n : {&rsa->P, &rsa->Q, &rsa->DP, &rsa->DQ, &rsa->QP})
    appendNumber(wire, *n, half);
  std::unique_ptr<crypto::RsaPrivateKey> key(new crypto::RsaPrivateKey);
  rdr::MemInStream in(wire.data(), int(wire.size()));
  if (!key->read(in)) throw plat::Exception("Private key not readable");
  // The caller owns the returned key.
  return key.release();
}

crypto::EcKey* MbedTlsPrivateKey::toEcKey() const {
  if (kind_ != kPrivateKeyEc) throw plat::Exception("Private key is not an ECDSA key");
  const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(pk_);
  int curve;
  switch (ec->grp.id) {
    case MBEDTLS_ECP_DP_SECP224R1:
      curve = crypto::P224;
      break;
    case MBEDTLS_ECP_DP_SECP256R1:
      curve = crypto::P256;
      break;
    case MBEDTLS_ECP_DP_SECP384R1:
      curve = crypto::P384;
      break;
    case MBEDTLS_ECP_DP_SECP521R1:
      curve = crypto::P521;
      break;
    default:
      throw plat::Exception("Unsupported curve");
  }
  // The scalar has no fixed width, so its two-byte length goes first: 32 bytes give 00 20, and a
  // scalar with a zero top byte is sent shorter.
  size_t len = mbedtls_mpi_size(&ec->d);
  Secret wire;
  wire.push_back(uint8_t(len >> 8));
  wire.push_back(uint8_t(len));
  appendNumber(wire, ec->d, len);
  std::unique_ptr<crypto::EcKey> key(new crypto::EcKey(curve));
  rdr::MemInStream in(wire.data(), int(wire.size()));
  if (!key->readPrivateKey(in)) throw plat::Exception("Private key not readable");
  return key.release();
}

}  // namespace ssl
