/*
 * Handles elliptic-curve keys with mbedtls: generating, reading and writing them, key agreement on
 * the Montgomery curves and signatures on the others. The curve is fixed at construction and
 * decides which wire form and which operations apply. Operations that load or make a key first
 * clear the old numbers but keep the loaded group, and reading a private key also computes its
 * public point. Failures of reading and verifying come out as exceptions, so those calls return
 * true or not at all.
 */
#include "kqcore/base/crypto/EcKey.h"

#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

struct EcKey::Impl {
  int curve;
  mbedtls_ecp_group grp;
  mbedtls_mpi d;
  mbedtls_ecp_point Q;
};

namespace {

// Both tables are indexed by the curve number, so their order has to follow the curve constants.
// The constructor checks the range.
const char* const kCurveNames[] = {"Curve25519", "Curve448", "P224", "P256", "P384", "P521"};
const mbedtls_ecp_group_id kGroupIds[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_CURVE448,
                                          MBEDTLS_ECP_DP_SECP224R1,  MBEDTLS_ECP_DP_SECP256R1,
                                          MBEDTLS_ECP_DP_SECP384R1,  MBEDTLS_ECP_DP_SECP521R1};
const unsigned char kMarker[4] = {0xFF, 0xFE, 0xCD, 0x5A};

bool isMontgomery(int curve) {
  return curve == Curve25519 || curve == Curve448;
}

void ecReadExact(rdr::InStream& is, unsigned char* out, int len) {
  const uint8_t* p = is.readBytes(out, len);
  if (p != out) std::memcpy(out, p, size_t(len));
}

// Frees two numbers however the scope is left.
struct MpiPair {
  mbedtls_mpi a, b;
  MpiPair() {
    mbedtls_mpi_init(&a);
    mbedtls_mpi_init(&b);
  }
  ~MpiPair() {
    mbedtls_mpi_free(&a);
    mbedtls_mpi_free(&b);
  }
};

}  // namespace

EcKey::EcKey(int curve) : impl(new Impl) {
  impl->curve = curve;
  mbedtls_ecp_group_init(&impl->grp);
  mbedtls_mpi_init(&impl->d);
  mbedtls_ecp_point_init(&impl->Q);
  int ret = curve >= 0 && curve <= P521 ? mbedtls_ecp_group_load(&impl->grp, kGroupIds[curve])
                                        : MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
  // The destructor does not run for a constructor that throws, so the group and impl are released
  // here. d and Q own no memory yet.
  if (ret) {
    mbedtls_ecp_group_free(&impl->grp);
    delete impl;
    throw MbedTlsException("mbedtls_ecp_group_load", ret);
  }
}

EcKey::~EcKey() {
  mbedtls_ecp_point_free(&impl->Q);
  mbedtls_mpi_free(&impl->d);
  mbedtls_ecp_group_free(&impl->grp);
  delete impl;
}

void EcKey::clear() {
  mbedtls_ecp_point_free(&impl->Q);
  mbedtls_mpi_free(&impl->d);
  mbedtls_ecp_point_init(&impl->Q);
  mbedtls_mpi_init(&impl->d);
}

int EcKey::curve() const {
  return impl->curve;
}

int EcKey::keyBytes() const {
  // Rounded up to whole bytes: 255 bits give 32, 521 bits give 66.
  return int((impl->grp.pbits + 7) / 8);
}

void EcKey::generate() {
  clear();
  int ret = mbedtls_ecp_gen_keypair(&impl->grp, &impl->d, &impl->Q, mbedTlsRandom, nullptr);
  if (ret) throw MbedTlsException("mbedtls_ecp_gen_keypair", ret);
}

bool EcKey::readPublicKey(rdr::InStream& is, plat::MBuf<unsigned char>* raw) {
  clear();
  unsigned char buf[256];
  if (isMontgomery(impl->curve)) {
    const int want = keyBytes();
    int len = is.readU8();
    if (len != want) throw plat::Exception("Bad length");
    ecReadExact(is, buf, len);
    // raw receives the key as it was on the wire, length byte included, before buf is reversed.
    if (raw) {
      raw->assign(nullptr, 0, len + 1);
      (*raw)[0] = static_cast<unsigned char>(len);
      std::memcpy(raw->data() + 1, buf, size_t(len));
    }
    // X25519 and X448 values are little-endian on the wire, while the library reads big-endian
    // numbers.
    std::reverse(buf, buf + len);
    int ret = mbedtls_mpi_read_binary(&impl->Q.X, buf, size_t(len));
    if (!ret) ret = mbedtls_mpi_lset(&impl->Q.Z, 1);
    if (ret) throw MbedTlsException("Error reading public value", ret);
  } else {
    ecReadExact(is, buf, 4);
    if (std::memcmp(buf, kMarker, 4) != 0) throw plat::Exception("Invalid public key");
    int len = is.readU8();
    // An uncompressed point is a format byte and two coordinates, 65 bytes for P256. Length 1 is
    // the point at infinity, which mbedtls_ecp_check_pubkey then refuses.
    if (len != 1 && len != 2 * keyBytes() + 1) throw plat::Exception("Invalid public key");
    ecReadExact(is, buf, len);
    int ret = mbedtls_ecp_point_read_binary(&impl->grp, &impl->Q, buf, size_t(len));
    if (!ret) ret = mbedtls_ecp_check_pubkey(&impl->grp, &impl->Q);
    if (ret) {
      clear();
      throw MbedTlsException("Invalid public key", ret);
    }
  }
  // Moved past the key once it has been read and accepted, so a read cut short can begin again at
  // its start.
  is.setCheckpoint();
  return true;
}

void EcKey::writePublicKey(rdr::OutStream& os) const {
  unsigned char buf[256];
  if (isMontgomery(impl->curve)) {
    const int len = keyBytes();
    int ret = mbedtls_mpi_write_binary(&impl->Q.X, buf, size_t(len));
    PLAT_ASSERT(!ret);
    std::reverse(buf, buf + len);
    os.writeU8(static_cast<uint8_t>(len));
    os.writeBytes(buf, len);
    return;
  }
  size_t len = 0;
  int ret = mbedtls_ecp_point_write_binary(&impl->grp, &impl->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len,
                                           buf, sizeof(buf));
  PLAT_ASSERT(!ret && len <= 256);
  // The same marker and length byte that readPublicKey expects; the longest point, on P521, is 133
  // bytes and fits the length byte.
  os.writeBytes(kMarker, 4);
  os.writeU8(static_cast<uint8_t>(len));
  os.writeBytes(buf, int(len));
}

void EcKey::writePublicPoint(rdr::OutStream& os) const {
  PLAT_ASSERT(impl->curve != Curve25519 && impl->curve != Curve448);
  unsigned char buf[256];
  size_t len = 0;
  int ret = mbedtls_ecp_point_write_binary(&impl->grp, &impl->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len,
                                           buf, sizeof(buf));
  PLAT_ASSERT(!ret && len <= 256);
  os.writeBytes(buf, int(len));
}

bool EcKey::readPrivateKey(rdr::InStream& is) {
  clear();
  int len = is.readU16();
  // 66 bytes is the longest private key, on P521, and the size of buf.
  if (len >= 67) throw plat::Exception("Invalid private key");
  unsigned char buf[66];
  ecReadExact(is, buf, len);
  int ret = mbedtls_mpi_read_binary(&impl->d, buf, size_t(len));
  plat::secureZero(buf, sizeof(buf));
  // The scalar must be in the curve's valid range before it is multiplied with the base point to
  // give Q.
  if (!ret) ret = mbedtls_ecp_check_privkey(&impl->grp, &impl->d);
  if (!ret)
    ret = mbedtls_ecp_mul(&impl->grp, &impl->Q, &impl->d, &impl->grp.G, mbedTlsRandom, nullptr);
  if (ret) {
    clear();
    throw MbedTlsException("Invalid private key", ret);
  }
  is.setCheckpoint();
  return true;
}

void EcKey::writePrivateKey(rdr::OutStream& os) const {
  unsigned char buf[66];
  // The shortest form is written, without leading zero bytes, so the length can be below keyBytes;
  // readPrivateKey accepts that.
  size_t len = mbedtls_mpi_size(&impl->d);
  int ret = len <= sizeof(buf) ? mbedtls_mpi_write_binary(&impl->d, buf, len) : -1;
  PLAT_ASSERT(!ret);
  os.writeU16(uint16_t(len));
  os.writeBytes(buf, int(len));
  plat::secureZero(buf, sizeof(buf));
}

void EcKey::copyPublicTo(EcKey& other) const {
  const EcKey* pubKey = &other;
  PLAT_ASSERT_THROW(pubKey->impl->curve == impl->curve);
  // Clearing also drops the private number of other, which would no longer belong to the copied
  // point.
  other.clear();
  int ret = mbedtls_ecp_copy(&other.impl->Q, &impl->Q);
  if (ret) throw MbedTlsException("mbedtls_ecp_copy", ret);
}

void EcKey::computeShared(plat::MBuf<unsigned char>& out, const EcKey& peerKey) const {
  PLAT_ASSERT_THROW(peerKey.impl->curve == impl->curve);
  if (!isMontgomery(impl->curve)) throw plat::Exception("Operation not supported for key type");
  MpiPair z;
  int ret = mbedtls_ecdh_compute_shared(&impl->grp, &z.a, &peerKey.impl->Q, &impl->d, mbedTlsRandom,
                                        nullptr);
  if (ret) throw MbedTlsException("Error generating secret key", ret);
  const int len = keyBytes();
  plat::MBuf<unsigned char> secret(len, true);
  ret = mbedtls_mpi_write_binary(&z.a, secret.data(), size_t(len));
  if (ret) throw MbedTlsException("Error generating secret key", ret);
  // RFC 7748 section 6: a low-order peer value gives all zeros; refuse it.
  unsigned char acc = 0;
  // Gathers all bytes without leaving early, so the time does not depend on the secret.
  for (int i = 0; i < len; i++) acc |= secret[i];
  if (acc == 0) throw MbedTlsException("Error generating secret key: all-zero shared secret", 0);
  std::reverse(secret.data(), secret.data() + len);
  out.setWipe(true);
  out = std::move(secret);
}

void EcKey::sign(rdr::OutStream& os, int len, const void* data, int digestBits) const {
  if (isMontgomery(impl->curve)) throw plat::Exception("Operation not supported for key type");
  plat::MBuf<unsigned char> hash;
  shaDigest(digestBits, len, data, hash, false);
  MpiPair rs;
  // The per-signature number is derived from key and hash, with SHA-256 inside that derivation
  // whatever digestBits is; the random source serves blinding.
  int ret =
      mbedtls_ecdsa_sign_det_ext(&impl->grp, &rs.a, &rs.b, &impl->d, hash.data(),
                                 size_t(hash.length()), MBEDTLS_MD_SHA256, mbedTlsRandom, nullptr);
  if (ret) throw MbedTlsException("mbedtls_ecdsa_sign_det", ret);
  // Both halves get the width of the longer number, so verify can split at the middle: 32 and 31
  // bytes give w = 32, a length of 64 and one leading zero byte in the second half.
  int w = int(std::max(mbedtls_mpi_size(&rs.a), mbedtls_mpi_size(&rs.b)));
  unsigned char buf[2 * 66];
  ret = mbedtls_mpi_write_binary(&rs.a, buf, size_t(w));
  if (!ret) ret = mbedtls_mpi_write_binary(&rs.b, buf + w, size_t(w));
  PLAT_ASSERT(!ret);
  os.writeU16(uint16_t(2 * w));
  os.writeBytes(buf, 2 * w);
}

bool EcKey::verify(rdr::InStream& is, int len, const void* data, int digestBits) const {
  if (isMontgomery(impl->curve)) throw plat::Exception("Operation not supported for key type");
  int sigLen = is.readU16();
  int orderBytes = int(mbedtls_mpi_size(&impl->grp.N));
  // Halves no wider than the group order also keep the signature within buf, as the order of P521
  // takes 66 bytes.
  if (sigLen == 0 || sigLen % 2 != 0 || sigLen / 2 > orderBytes)
    throw plat::Exception("Invalid signature length");
  unsigned char buf[2 * 66];
  ecReadExact(is, buf, sigLen);
  const int w = sigLen / 2;
  MpiPair rs;
  int ret = mbedtls_mpi_read_binary(&rs.a, buf, size_t(w));
  if (!ret) ret = mbedtls_mpi_read_binary(&rs.b, buf + w, size_t(w));
  plat::MBuf<unsigned char> hash;
  shaDigest(digestBits, len, data, hash, false);
  if (!ret)
    ret = mbedtls_ecdsa_verify(&impl->grp, hash.data(), size_t(hash.length()), &impl->Q, &rs.a,
                               &rs.b);
  if (ret) throw MbedTlsException("Invalid signature", ret);
  is.setCheckpoint();
  return true;
}

void EcKey::setFromNcwSeed(const plat::MBuf<unsigned char>& seed, bool shift) {
  const mbedtls_ecp_group& grp = impl->grp;
  // The library's group for Curve25519 has nbits 254, the position of a private key's top bit.
  PLAT_ASSERT(grp.nbits == 254);
  PLAT_ASSERT(mbedtls_ecp_get_type(&grp) == MBEDTLS_ECP_TYPE_MONTGOMERY);
  PLAT_ASSERT(seed.length() == keyBytes());
  clear();
  mbedtls_mpi* d = &impl->d;
  int ret = mbedtls_mpi_read_binary(d, seed.data(), size_t(seed.length()));
  if (!ret) {
    // Each path ends with bit 254 set and bit 255 clear. For a first seed byte of 05 hex, shifting
    // gives 42 and the other path 45; for 80 without shift, bit 255 moves down and gives 40.
    if (shift) {
      ret = mbedtls_mpi_shift_r(d, 1);
      if (!ret) ret = mbedtls_mpi_set_bit(d, 254, 1);
    } else if (mbedtls_mpi_get_bit(d, 255)) {
      ret = mbedtls_mpi_shift_r(d, 1);
    } else {
      ret = mbedtls_mpi_set_bit(d, 254, 1);
    }
  }
  // The low three bits are cleared, as the library demands of Curve25519 private keys; this makes
  // the scalar a multiple of 8.
  for (size_t bit = 0; bit < 3 && !ret; bit++) ret = mbedtls_mpi_set_bit(d, bit, 0);
  if (ret) throw MbedTlsException("setFromNcwSeed", ret);
  ret = mbedtls_ecp_mul(&impl->grp, &impl->Q, d, &impl->grp.G, mbedTlsRandom, nullptr);
  if (ret) throw MbedTlsException("mbedtls_ecp_mul", ret);
}

bool EcKey::equals(const EcKey& other) const {
  // Compares the curve and the public points; the private numbers play no part.
  return impl->curve == other.impl->curve && mbedtls_ecp_point_cmp(&impl->Q, &other.impl->Q) == 0;
}

plat::String EcKey::description() const {
  return plat::String::format("EC key with curve %s", kCurveNames[impl->curve]);
}

}  // namespace crypto
