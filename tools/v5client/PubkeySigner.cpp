/*
 * Loads a private key through mbed TLS, works out its wire form once, and signs data with it
 * behind a big-endian u16 length. The constructor does all the parsing and settles the size,
 * algorithm and wire bytes that the other methods read afterwards; only the algorithm can change
 * later, and only for RSA. The two key hashes name the same public key in different encodings. The
 * bytes to be signed for a login are built separately from a cookie and a user name, without
 * needing a key, and are then handed to the signing method.
 */
#include "tools/v5client/PubkeySigner.h"

#include <algorithm>

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <stdexcept>

#include "kqcore/base/crypto/RandomStream.h"

namespace v5client {

namespace {

// The method's label, as the server has it.
const char kLabel[] = "TvqPubKeyAuth";

// Random source in the callback form mbed TLS expects, where 0 means success. The stream may
// answer with a pointer to its own memory instead of filling the caller's buffer, hence the copy.
int randomBytes(void*, unsigned char* out, size_t length) {
  crypto::RandomStream rs;
  const uint8_t* p = rs.readBytes(out, int(length));
  if (p != out) std::memcpy(out, p, length);
  return 0;
}

void check(int ret, const char* what) {
  if (ret != 0)
    throw std::runtime_error(std::string(what) + " failed (" + std::to_string(ret) + ")");
}

// A width of 0 means the shortest form, so 65537 gives 01 00 01. A larger width pads with leading
// zeros, and a number that does not fit makes the write fail and throw.
std::vector<uint8_t> mpiBytes(const mbedtls_mpi& x, size_t width) {
  std::vector<uint8_t> out(width ? width : mbedtls_mpi_size(&x));
  check(mbedtls_mpi_write_binary(&x, out.data(), out.size()), "mbedtls_mpi_write_binary");
  return out;
}

// Big-endian, so 256 is written as 01 00. Only the low 16 bits of n survive.
void putU16(std::vector<uint8_t>& v, size_t n) {
  v.push_back(uint8_t(n >> 8));
  v.push_back(uint8_t(n));
}

std::vector<uint8_t> sha256(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(32);
  // The last argument picks SHA-256; 1 would give SHA-224.
  check(mbedtls_sha256_ret(data.data(), data.size(), out.data(), 0), "sha256");
  return out;
}

}  // namespace

// Owns both mbed TLS contexts. They are initialised before anything is parsed, so freeing them is
// valid after a failed parse and also when no certificate was given.
struct PubkeySigner::Key {
  Key() {
    mbedtls_pk_init(&pk);
    mbedtls_x509_crt_init(&cert);
  }
  ~Key() {
    mbedtls_pk_free(&pk);
    mbedtls_x509_crt_free(&cert);
  }
  mbedtls_pk_context pk;
  mbedtls_x509_crt cert;
};

// key_ is complete before the body runs, so a throw from any check below still destroys it and
// frees the contexts.
PubkeySigner::PubkeySigner(const std::string& keyPath, const std::string& certPath)
    : key_(std::make_unique<Key>()) {
  // No password is passed, so an encrypted key file is refused here.
  check(mbedtls_pk_parse_keyfile(&key_->pk, keyPath.c_str(), nullptr), "reading the key");
  if (!certPath.empty()) {
    // A positive result counts certificates that could not be parsed, and check() refuses that as
    // well as the negative error codes.
    check(mbedtls_x509_crt_parse_file(&key_->cert, certPath.c_str()), "reading the certificate");
    check(mbedtls_pk_check_pair(&key_->cert.pk, &key_->pk), "matching certificate and key");
    hasCert_ = true;
  }
  mbedtls_pk_type_t type = mbedtls_pk_get_type(&key_->pk);
  if (type == MBEDTLS_PK_RSA) {
    rsa_ = true;
    const mbedtls_rsa_context* r = mbedtls_pk_rsa(key_->pk);
    bits_ = int(mbedtls_mpi_bitlen(&r->N));
    // Rounds up to whole bytes: 2048 bits give 256, 2049 would give 257.
    size_t width = (size_t(bits_) + 7) / 8;
    wire_ = {uint8_t(bits_ >> 24), uint8_t(bits_ >> 16), uint8_t(bits_ >> 8), uint8_t(bits_)};
    // The modulus takes its full width, while the exponent is minimal and so needs its own length:
    // 65537 is sent as 00 03 01 00 01.
    std::vector<uint8_t> n = mpiBytes(r->N, width), e = mpiBytes(r->E, 0);
    wire_.insert(wire_.end(), n.begin(), n.end());
    putU16(wire_, e.size());
    wire_.insert(wire_.end(), e.begin(), e.end());
    algorithm_ = 1;
  } else if (type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECDSA) {
    const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(key_->pk);
    switch (ec->grp.id) {
      case MBEDTLS_ECP_DP_SECP256R1:
        algorithm_ = 4;
        break;
      case MBEDTLS_ECP_DP_SECP384R1:
        algorithm_ = 5;
        break;
      case MBEDTLS_ECP_DP_SECP521R1:
        algorithm_ = 6;
        break;
      default:
        throw std::runtime_error("the key's curve is not P-256, P-384 or P-521");
    }
    bits_ = int(ec->grp.nbits);
    // Room for the largest point: a format byte and two 66-byte coordinates on P-521, 133 bytes in
    // all. That still fits the one-byte length below; P-256 gives 65.
    unsigned char point[1 + 2 * 66];
    size_t length = 0;
    check(mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &length,
                                         point, sizeof point),
          "writing the point");
    wire_ = {0xFF, 0xFE, 0xCD, 0x5A, uint8_t(length)};
    wire_.insert(wire_.end(), point, point + length);
  } else {
    throw std::runtime_error("the key is neither RSA nor EC");
  }
}

// Defined here because unique_ptr can only delete Key where the struct is complete.
PubkeySigner::~PubkeySigner() = default;

// An EC key accepts just the id its curve fixed in the constructor, so for EC this call never
// changes anything.
void PubkeySigner::setAlgorithm(int id) {
  if (rsa_ && (id < 1 || id > 3)) throw std::runtime_error("not an RSA algorithm");
  if (!rsa_ && id != algorithm_) throw std::runtime_error("not the key's ECDSA algorithm");
  algorithm_ = id;
}

std::vector<uint8_t> PubkeySigner::sha256KeyHash() const {
  return sha256(wire_);
}

std::vector<uint8_t> PubkeySigner::spkiSha1() const {
  // mbedtls_pk_write_pubkey writes the subjectPublicKey contents backwards
  // from the end of the buffer.
  unsigned char buf[2048];
  // p starts one past the end and is moved down to the first byte written, so p and length
  // together delimit the encoding.
  unsigned char* p = buf + sizeof buf;
  // Either context gives the same bits, as the constructor has matched the pair.
  mbedtls_pk_context* pk = hasCert_ ? &key_->cert.pk : &key_->pk;
  int length = mbedtls_pk_write_pubkey(&p, buf, pk);
  // Success is a positive length here, which check() would take for an error, so it is called for
  // negative values only.
  if (length < 0) check(length, "writing the public key");
  std::vector<uint8_t> out(20);
  check(mbedtls_sha1_ret(p, size_t(length), out.data()), "sha1");
  return out;
}

// RSA ids 1 and 2 hash with SHA-256 and 3 with SHA-1; 1 uses PSS padding, 2 and 3 PKCS#1 v1.5. EC
// always hashes with SHA-256, on the larger curves too.
std::vector<uint8_t> PubkeySigner::sign(const std::vector<uint8_t>& data) const {
  std::vector<uint8_t> out;
  if (rsa_) {
    mbedtls_rsa_context* r = mbedtls_pk_rsa(key_->pk);
    bool sha1 = algorithm_ == 3;
    std::vector<uint8_t> hash(sha1 ? 20 : 32);
    if (sha1)
      check(mbedtls_sha1_ret(data.data(), data.size(), hash.data()), "sha1");
    else
      hash = sha256(data);
    mbedtls_md_type_t md = sha1 ? MBEDTLS_MD_SHA1 : MBEDTLS_MD_SHA256;
    std::vector<uint8_t> sig(mbedtls_rsa_get_len(r));
    if (algorithm_ == 1) {
      // The padding mode is kept in the key context, so it is set before each signature;
      // setAlgorithm may have changed the choice since the last one.
      mbedtls_rsa_set_padding(r, MBEDTLS_RSA_PKCS_V21, md);
      check(mbedtls_rsa_rsassa_pss_sign(r, randomBytes, nullptr, MBEDTLS_RSA_PRIVATE, md,
                                        unsigned(hash.size()), hash.data(), sig.data()),
            "PSS signing");
    } else {
      mbedtls_rsa_set_padding(r, MBEDTLS_RSA_PKCS_V15, md);
      check(mbedtls_rsa_rsassa_pkcs1_v15_sign(r, randomBytes, nullptr, MBEDTLS_RSA_PRIVATE, md,
                                              unsigned(hash.size()), hash.data(), sig.data()),
            "PKCS#1 signing");
    }
    putU16(out, sig.size());
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
  }
  mbedtls_ecp_keypair* ec = mbedtls_pk_ec(key_->pk);
  std::vector<uint8_t> hash = sha256(data);
  mbedtls_mpi r, s;
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  int ret =
      mbedtls_ecdsa_sign(&ec->grp, &r, &s, &ec->d, hash.data(), hash.size(), randomBytes, nullptr);
  // r and s are both padded to the size of the group order so the reader can split the field in
  // half. P-256 gives 32 + 32 bytes behind 00 40, P-521 66 + 66.
  size_t width = mbedtls_mpi_size(&ec->grp.N);
  std::vector<uint8_t> rb, sb;
  if (ret == 0) {
    rb = mpiBytes(r, width);
    sb = mpiBytes(s, width);
  }
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  // Checked only now, so that a failed signing has released r and s before the throw.
  check(ret, "ECDSA signing");
  putU16(out, 2 * width);
  out.insert(out.end(), rb.begin(), rb.end());
  out.insert(out.end(), sb.begin(), sb.end());
  return out;
}

// Joins label, cookie and user, then XORs the whole with an HKDF-SHA256 mask of equal length,
// salted with the label and keyed by the cookie. A 32-byte cookie and a 5-letter user give 13 + 32
// + 5 = 50 bytes. HKDF yields at most 255 * 32 = 8160 bytes, so a longer message throws.
std::vector<uint8_t> PubkeySigner::signedData(const std::vector<uint8_t>& cookie,
                                              const std::string& user) {
  // Leaves out the terminating NUL.
  const size_t labelLength = sizeof kLabel - 1;
  // Sized first: g++ 12 misjudges the bounds of appending inserts here.
  std::vector<uint8_t> m(labelLength + cookie.size() + user.size());
  auto at = std::copy(kLabel, kLabel + labelLength, m.begin());
  at = std::copy(cookie.begin(), cookie.end(), at);
  std::copy(user.begin(), user.end(), at);
  std::vector<uint8_t> mask(m.size());
  check(mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                     reinterpret_cast<const unsigned char*>(kLabel), labelLength, cookie.data(),
                     cookie.size(), nullptr, 0, mask.data(), mask.size()),
        "HKDF");
  for (size_t i = 0; i < m.size(); i++) m[i] ^= mask[i];
  return m;
}

}  // namespace v5client
