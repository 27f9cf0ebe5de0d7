/*
 * Builds DER for OCSP requests and for the CertID that names a certificate by its issuer's hashes
 * and its serial number. Everything is written from the end of a buffer towards its front, so the
 * last field of a structure goes in first and a header is added once its content is complete. The
 * request constructor and writeCertId() share one CertID routine, which lets the response side
 * rebuild an identifier and compare its bytes. Library errors during encoding surface as
 * crypto::MbedTlsException.
 */
#include "kqcore/libs/ssl/mbedtls/MbedTlsOcspRequest.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/oid.h>

#include <vector>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/libs/ssl/SslSettings.h"

namespace ssl {

namespace {

constexpr int kNonceLength = 32;

// Writes backwards from *p towards start; each step returns the bytes it
// wrote or a negative library error, which ends the encoding.
class DerWriter {
 public:
  DerWriter(unsigned char* start, unsigned char* end, const char* what)
      : start_(start), end_(end), p_(end), what_(what) {}

  size_t written() const { return size_t(end_ - p_); }
  unsigned char* position() const { return p_; }

  // Bytes keep their own order; only successive calls stack towards the front.
  void raw(const uint8_t* bytes, size_t n) {
    check(mbedtls_asn1_write_raw_buffer(&p_, start_, bytes, n));
  }
  void octets(const uint8_t* bytes, size_t n) {
    size_t mark = written();
    raw(bytes, n);
    header(mark, MBEDTLS_ASN1_OCTET_STRING);
  }
  // Closes the element that began when `mark` bytes were written.
  void header(size_t mark, int tag) {
    // The content length is the growth since `mark`: a mark of 0 and 22 bytes written give 22. The
    // tag is written after the length because it must end up in front of it.
    size_t len = written() - mark;
    check(mbedtls_asn1_write_len(&p_, start_, len));
    check(mbedtls_asn1_write_tag(&p_, start_, (unsigned char)tag));
  }
  void oid(const char* oid, size_t n) { check(mbedtls_asn1_write_oid(&p_, start_, oid, n)); }
  void null() { check(mbedtls_asn1_write_null(&p_, start_)); }

 private:
  void check(int ret) {
    // The writers return a positive byte count on success, so only negative values are errors.
    if (ret < 0) throw crypto::MbedTlsException(what_, ret);
  }
  unsigned char* start_;
  unsigned char* end_;
  unsigned char* p_;
  const char* what_;
};

constexpr int kSequence = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;

// Fields go in reverse of their order in the encoding: serial, key hash, name hash, algorithm.
// Reordering the calls would change the CertID and stop it matching what a responder sends.
void writeCertIdTo(DerWriter& w, int digestBits, const SslCertificate& cert,
                   const SslCertificate& issuer) {
  size_t oidLength = 0;
  const char* oid = ocspHashOid(digestBits, &oidLength);
  if (!oid) throw crypto::MbedTlsException("writeCertId", MBEDTLS_ERR_ASN1_INVALID_DATA);
  size_t mark = w.written();
  DerBytes serial = cert.serialNumber();
  size_t intMark = w.written();
  // The serial bytes become the INTEGER content unchanged, with no sign byte added here.
  w.raw(serial.data(), serial.size());
  w.header(intMark, MBEDTLS_ASN1_INTEGER);
  plat::MBuf<unsigned char> digest;
  DerBytes key = issuer.publicKey();
  crypto::shaDigest(digestBits, int(key.size()), key.data(), digest, true);
  w.octets(digest.data(), size_t(digest.length()));
  DerBytes name = issuer.derSubjectName();
  crypto::shaDigest(digestBits, int(name.size()), name.data(), digest, true);
  w.octets(digest.data(), size_t(digest.length()));
  size_t algMark = w.written();
  w.null();
  w.oid(oid, oidLength);
  w.header(algMark, kSequence);
  w.header(mark, kSequence);
}

size_t certIdBound(const SslCertificate& cert) {
  // Room for two digests of up to 64 bytes plus all headers and the algorithm. With SHA-512 and a
  // 20-byte serial the CertID takes 172 bytes and the bound is 212.
  return cert.serialNumber().size() + 2 * 64 + 64;
}

}  // namespace

const char* ocspHashOid(int digestBits, size_t* length) {
  switch (digestBits) {
    case 160:
      *length = MBEDTLS_OID_SIZE(MBEDTLS_OID_DIGEST_ALG_SHA1);
      return MBEDTLS_OID_DIGEST_ALG_SHA1;
    case 224:
      *length = MBEDTLS_OID_SIZE(MBEDTLS_OID_DIGEST_ALG_SHA224);
      return MBEDTLS_OID_DIGEST_ALG_SHA224;
    case 256:
      *length = MBEDTLS_OID_SIZE(MBEDTLS_OID_DIGEST_ALG_SHA256);
      return MBEDTLS_OID_DIGEST_ALG_SHA256;
    case 384:
      *length = MBEDTLS_OID_SIZE(MBEDTLS_OID_DIGEST_ALG_SHA384);
      return MBEDTLS_OID_DIGEST_ALG_SHA384;
    case 512:
      *length = MBEDTLS_OID_SIZE(MBEDTLS_OID_DIGEST_ALG_SHA512);
      return MBEDTLS_OID_DIGEST_ALG_SHA512;
  }
  // An unknown size leaves *length untouched, so callers must test the pointer first.
  return nullptr;
}

std::unique_ptr<OcspRequest> OcspRequest::create(const SslCertificate& cert,
                                                 const SslCertificate& issuer) {
  return std::unique_ptr<OcspRequest>(new MbedTlsOcspRequest(cert, issuer));
}

plat::MBuf<unsigned char> OcspRequest::writeCertId(int digestBits, const SslCertificate& cert,
                                                   const SslCertificate& issuer) {
  std::vector<unsigned char> buf(certIdBound(cert));
  DerWriter w(buf.data(), buf.data() + buf.size(), "writeCertId");
  writeCertIdTo(w, digestBits, cert, issuer);
  // The encoding sits at the end of the buffer, so it starts at position() and not at buf.data().
  return plat::MBuf<unsigned char>(w.position(), int(w.written()));
}

MbedTlsOcspRequest::MbedTlsOcspRequest(const SslCertificate& cert, const SslCertificate& issuer) {
  // Without this step the nonce stays empty, and the extension block below is left out.
  if (ocspNonce() != kOcspNonceNone) {
    nonce = plat::MBuf<unsigned char>(kNonceLength);
    crypto::RandomStream random;
    const uint8_t* bytes = random.readBytes(nonce.data(), kNonceLength);
    // readBytes() may hand back a pointer other than the buffer it was given, in which case the
    // bytes still have to be copied.
    if (bytes != nonce.data()) memcpy(nonce.data(), bytes, kNonceLength);
  }
  std::vector<unsigned char> buf(certIdBound(cert) + 2 * kNonceLength + 64);
  DerWriter w(buf.data(), buf.data() + buf.size(), "writeOcscpRequestDer");
  size_t tbs = w.written();
  if (!nonce.empty()) {
    size_t exts = w.written();
    size_t ext = w.written();
    w.octets(nonce.data(), size_t(nonce.length()));
    w.oid(MBEDTLS_OID_PKIX "\x30\x01\x02", MBEDTLS_OID_SIZE(MBEDTLS_OID_PKIX "\x30\x01\x02"));
    w.header(ext, kSequence);
    w.header(exts, kSequence);
    // The same mark is closed twice: first as the SEQUENCE of extensions, then as the explicit [2]
    // tag around it, whose length includes the inner header.
    w.header(exts, MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 2);
  }
  size_t list = w.written();
  size_t request = w.written();
  // The request identifies the certificate with SHA-1 hashes, whatever digest the response uses.
  writeCertIdTo(w, 160, cert, issuer);
  w.header(request, kSequence);
  w.header(list, kSequence);
  w.header(tbs, kSequence);
  // The inner SEQUENCE is the TBSRequest and the outer one the OCSPRequest. They share a mark
  // because no signature follows the body.
  w.header(tbs, kSequence);
  der = plat::MBuf<unsigned char>(w.position(), int(w.written()));
}

}  // namespace ssl
