/*
 * Parses an OCSP response, checks who signed it and reports the status of one certificate. The
 * constructor does all the parsing and stores the fields, with the signed part kept as a range
 * within the DER copy; verify() and checkCertStatus() then work from those fields. verify() covers
 * nonce, signature and the signer's right to answer, while checkCertStatus() covers validity times
 * and revocation, so a caller needs both before relying on an answer. Entries are matched by
 * rebuilding the CertID with the digest each entry names. Failures are thrown as SslException,
 * whose type tells the kinds apart.
 */
#include "kqcore/libs/ssl/mbedtls/MbedTlsOcspResponse.h"

#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform.h>

#include <cstring>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/libs/ssl/OcspRequest.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslSettings.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "kqcore/libs/ssl/SslVerifier.h"
#include "kqcore/libs/ssl/mbedtls/MbedTlsCertificate.h"
#include "kqcore/libs/ssl/mbedtls/MbedTlsOcspRequest.h"
#include "kqcore/libs/ssl/mbedtls/MbedTlsTrustManager.h"

namespace ssl {

namespace {

constexpr int kSequence = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
constexpr int kContext = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED;
const char kBasicOid[] = MBEDTLS_OID_PKIX "\x30\x01\x01";
const char kNonceOid[] = MBEDTLS_OID_PKIX "\x30\x01\x02";

[[noreturn]] void formatError(int ret) {
  throw SslException(kInvalidOcsp, crypto::MbedTlsException("", ret).str());
}

void check(int ret) {
  // The parsing functions return 0 on success, unlike the DER writers, which return byte counts.
  if (ret != 0) formatError(ret);
}

// The element of `tag` at *p; its content is [*p, *p + *len).
size_t getTag(unsigned char** p, const unsigned char* end, int tag) {
  size_t len = 0;
  // On success *p has moved past the header, and the library has checked that the content fits
  // before `end`.
  check(mbedtls_asn1_get_tag(p, end, &len, tag));
  return len;
}

// An element that must fill what is left of its container.
size_t getFilling(unsigned char** p, const unsigned char* end, int tag) {
  size_t len = getTag(p, end, tag);
  // Trailing bytes inside a container are refused: a 10-byte content with 12 bytes left is a
  // length mismatch.
  if (*p + len != end) formatError(MBEDTLS_ERR_ASN1_LENGTH_MISMATCH);
  return len;
}

bool sameOid(const unsigned char* p, size_t len, const char* oid, size_t oidLen) {
  return len == oidLen && memcmp(p, oid, len) == 0;
}

plat::Time readTime(unsigned char** p, const unsigned char* end) {
  mbedtls_x509_time t;
  check(mbedtls_x509_get_time(p, end, &t));
  try {
    return certTime(t);
  } catch (SslException&) {
    // A date that certTime() refuses is reported as an invalid response, not as a certificate
    // error.
    throw SslException(kInvalidOcsp, "bad time");
  }
}

// The extension rule: a SEQUENCE OF Extension filling [p, end). With
// `nonce`, the content of a nonce extension is kept there; any other
// critical extension makes the response invalid.
void readExtensions(unsigned char* p, const unsigned char* end,
                    std::optional<std::vector<uint8_t>>* nonce) {
  getFilling(&p, end, kSequence);
  while (p < end) {
    size_t extLen = getTag(&p, end, kSequence);
    const unsigned char* extEnd = p + extLen;
    size_t oidLen = getTag(&p, extEnd, MBEDTLS_ASN1_OID);
    const unsigned char* oid = p;
    p += oidLen;
    int critical = 0;
    // The critical flag is optional and defaults to false, so it is read only if a BOOLEAN comes
    // next.
    if (p < extEnd && *p == MBEDTLS_ASN1_BOOLEAN)
      check(mbedtls_asn1_get_bool(&p, extEnd, &critical));
    size_t valueLen = getFilling(&p, extEnd, MBEDTLS_ASN1_OCTET_STRING);
    // If the nonce extension occurs twice, the later value replaces the earlier one. With a null
    // `nonce` it is treated like other extensions, so a critical one is refused.
    if (nonce && sameOid(oid, oidLen, kNonceOid, sizeof(kNonceOid) - 1))
      *nonce = std::vector<uint8_t>(p, p + valueLen);
    else if (critical)
      throw SslException(kInvalidOcsp, "unsupported critical extension");
    p += valueLen;
  }
}

int digestBitsOf(const unsigned char* oid, size_t len) {
  for (int bits : {160, 224, 256, 384, 512}) {
    size_t n = 0;
    const char* known = ocspHashOid(bits, &n);
    if (sameOid(oid, len, known, n)) return bits;
  }
  // Zero marks a digest that cannot be rebuilt here; find() skips such entries instead of failing
  // the whole response.
  return 0;
}

bool equalBytes(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
  return a.size() == n && memcmp(a.data(), b, n) == 0;
}

// A responder chain may sign answers: the issuer itself, or a responder the
// issuer certified for OCSP signing.
class OcspUsageVerifier : public SslVerifier {
 public:
  void verify(const SslCertChain& chain, const char*) override {
    // A chain of one is what verify() passes when the issuer signed the answer itself, and the
    // issuer needs no extra key usage.
    if (chain.size() == 1) return;
    // Two certificates are the responder and its issuer. A longer chain would mean that the issuer
    // did not certify the responder directly.
    if (chain.size() > 2) throw SslException(kBadCertUsage, "chain too long");
    // This identifier is the OCSP signing purpose, without which any certificate from the same
    // issuer could sign answers.
    if (!chain.front()->hasExtKeyUsage("1.3.6.1.5.5.7.3.9"))
      throw SslException(kBadCertUsage, "OCSP extension missing");
  }
};

const char* statusName(int status) {
  switch (status) {
    case 1:
      return "malformed OCSP request";
    case 2:
      return "OCSP responder internal error";
    case 3:
      return "try again later";
    case 5:
      return "OCSP request signature required";
    case 6:
      return "OCSP request unauthorized";
  }
  // Codes without a text, such as 4, give null and are then reported by number alone.
  return nullptr;
}

}  // namespace

std::unique_ptr<OcspResponse> OcspResponse::create(int length, const uint8_t* bytes) {
  return std::unique_ptr<OcspResponse>(new MbedTlsOcspResponse(length, bytes));
}

MbedTlsOcspResponse::MbedTlsOcspResponse(int length, const uint8_t* bytes) : der(bytes, length) {
  parse();
}

MbedTlsOcspResponse::~MbedTlsOcspResponse() {
  // The library allocates these options for RSASSA-PSS signatures only; otherwise the pointer is
  // still null and freeing it does nothing.
  mbedtls_free(sigOpts);
}

void MbedTlsOcspResponse::parse() {
  unsigned char* p = der.data();
  const unsigned char* end = p + der.length();
  getFilling(&p, end, kSequence);
  // The status must be exactly one byte, since only one is read below.
  if (getTag(&p, end, MBEDTLS_ASN1_ENUMERATED) != 1) formatError(MBEDTLS_ERR_ASN1_INVALID_LENGTH);
  responseStatus = *p++;
  // An error response carries no body, so the remaining fields keep their defaults. The public
  // methods therefore call checkResponseStatus() before they use those fields.
  if (responseStatus != 0) return;
  // Each wrapper must fill the one around it, so `end` stays valid for all the levels down to the
  // basic response.
  getFilling(&p, end, kContext | 0);
  getFilling(&p, end, kSequence);
  size_t typeLen = getTag(&p, end, MBEDTLS_ASN1_OID);
  if (!sameOid(p, typeLen, kBasicOid, sizeof(kBasicOid) - 1))
    throw SslException(kInvalidOcsp, "unsupported responseType");
  p += typeLen;
  getFilling(&p, end, MBEDTLS_ASN1_OCTET_STRING);
  getFilling(&p, end, kSequence);
  parseBasic(p, end);
}

void MbedTlsOcspResponse::parseBasic(unsigned char* p, const unsigned char* end) {
  // Taken before the tag is read, because the signature covers the header of the response data as
  // well as its content.
  unsigned char* tbsStart = p;
  size_t dataLen = getTag(&p, end, kSequence);
  // An empty body would leave nothing for the tag tests below to look at.
  if (dataLen == 0) formatError(MBEDTLS_ERR_ASN1_INVALID_LENGTH);
  const unsigned char* dataEnd = p + dataLen;
  // Kept as an offset into `der`, from which verify() later hashes exactly these bytes and not a
  // new encoding.
  tbsOffset = size_t(tbsStart - der.data());
  tbsLength = size_t(dataEnd - tbsStart);

  // The version field is left out for the default version, so its mere presence is refused.
  if (*p == (kContext | 0)) throw SslException(kInvalidOcsp, "unsupported basic response version");
  if (*p == (kContext | 1)) {
    size_t len = getTag(&p, dataEnd, kContext | 1);
    // The content of the explicit tag is the complete DER name, which matchesResponder() compares
    // with a certificate's subject.
    responderName = std::vector<uint8_t>(p, p + len);
    p += len;
  } else if (*p == (kContext | 2)) {
    size_t len = getTag(&p, dataEnd, kContext | 2);
    const unsigned char* keyEnd = p + len;
    // The key form of the responder id is a SHA-1 hash, hence 20 bytes.
    if (getFilling(&p, keyEnd, MBEDTLS_ASN1_OCTET_STRING) != 20)
      formatError(MBEDTLS_ERR_ASN1_INVALID_LENGTH);
    responderKey = std::vector<uint8_t>(p, p + 20);
    p += 20;
  } else {
    formatError(MBEDTLS_ERR_ASN1_UNEXPECTED_TAG);
  }
  producedAt = readTime(&p, dataEnd);
  size_t listLen = getTag(&p, dataEnd, kSequence);
  const unsigned char* listEnd = p + listLen;
  while (p < listEnd) parseSingle(&p, listEnd);
  if (p < dataEnd) {
    getFilling(&p, dataEnd, kContext | 1);
    readExtensions(p, dataEnd, &responseNonce);
    // readExtensions() took its own copy of the pointer, so p must be moved to the end of the data
    // by hand before the signature algorithm is read.
    p = const_cast<unsigned char*>(dataEnd);
  }

  mbedtls_asn1_buf alg, params;
  check(mbedtls_asn1_get_alg(&p, end, &alg, &params));
  // Splits the algorithm into digest and key type. For RSASSA-PSS it also fills sigOpts, which the
  // signature check needs.
  check(mbedtls_x509_get_sig_alg(&alg, &params, &sigMd, &sigPk, &sigOpts));
  mbedtls_x509_buf sig;
  check(mbedtls_x509_get_sig(&p, end, &sig));
  signature.assign(sig.p, sig.p + sig.len);
  if (p < end) {
    getFilling(&p, end, kContext | 0);
    getFilling(&p, end, kSequence);
    while (p < end) {
      // fromDer() needs the whole certificate with its header, so the start is saved before
      // getTag() moves p.
      unsigned char* certStart = p;
      size_t len = getTag(&p, end, kSequence);
      p += len;
      try {
        certs.push_back(SslCertificate::fromDer(int(p - certStart), certStart));
      } catch (SslException& e) {
        throw SslException(kInvalidOcsp, e.str());
      }
    }
  }
}

void MbedTlsOcspResponse::parseSingle(unsigned char** pp, const unsigned char* end) {
  // A reference to the caller's pointer, so each call leaves it at the next entry of the list.
  unsigned char*& p = *pp;
  size_t len = getTag(&p, end, kSequence);
  const unsigned char* singleEnd = p + len;
  Single s;
  const unsigned char* idStart = p;
  size_t idLen = getTag(&p, singleEnd, kSequence);
  const unsigned char* idEnd = p + idLen;
  // The CertID is kept with its header because find() compares complete encodings.
  s.certId.assign(idStart, idEnd);
  getTag(&p, idEnd, kSequence);
  size_t oidLen = getTag(&p, idEnd, MBEDTLS_ASN1_OID);
  s.digestBits = digestBitsOf(p, oidLen);
  // Skips the hashes and the serial, which are not examined one by one; they count only through
  // the byte comparison in find().
  p = const_cast<unsigned char*>(idEnd);
  // The status tag is read directly below, so there must be at least one byte left.
  if (p >= singleEnd) formatError(MBEDTLS_ERR_ASN1_OUT_OF_DATA);
  unsigned char tag = *p;
  if (tag == 0x80) {
    s.certStatus = 0;
    // The right side is evaluated first, so the length is added to the p that getTag() has already
    // moved past the header.
    p += getTag(&p, singleEnd, 0x80);
  } else if (tag == 0xA1) {
    s.certStatus = 1;
    // The revocation time and reason inside this element are skipped.
    p += getTag(&p, singleEnd, 0xA1);
  } else if (tag == 0x82) {
    s.certStatus = 2;
    p += getTag(&p, singleEnd, 0x82);
  } else {
    formatError(MBEDTLS_ERR_ASN1_UNEXPECTED_TAG);
  }
  s.thisUpdate = readTime(&p, singleEnd);
  // nextUpdate is optional; without it the field stays at -1.
  if (p < singleEnd && *p == (kContext | 0)) {
    size_t n = getTag(&p, singleEnd, kContext | 0);
    const unsigned char* nextEnd = p + n;
    s.nextUpdate = readTime(&p, nextEnd);
    if (p != nextEnd) formatError(MBEDTLS_ERR_ASN1_LENGTH_MISMATCH);
  }
  if (p < singleEnd) {
    getFilling(&p, singleEnd, kContext | 1);
    readExtensions(p, singleEnd, nullptr);
    p = const_cast<unsigned char*>(singleEnd);
  }
  singles.push_back(std::move(s));
}

void MbedTlsOcspResponse::checkResponseStatus() {
  if (responseStatus == 0) return;
  plat::String detail = plat::String::format("OCSP status (%d)", responseStatus);
  if (const char* name = statusName(responseStatus))
    detail = plat::String::format("%s, '%s'", detail.c_str(), name);
  throw SslException(kOcspNotFetched, detail.c_str());
}

const MbedTlsOcspResponse::Single& MbedTlsOcspResponse::find(const SslCertificate& cert,
                                                             const SslCertificate& issuer) const {
  for (const Single& s : singles) {
    // writeCertId() throws on a digest size it does not know, so these entries must be passed over
    // first.
    if (s.digestBits == 0) continue;
    plat::MBuf<unsigned char> id = OcspRequest::writeCertId(s.digestBits, cert, issuer);
    // Digest, both issuer hashes and serial must all agree, and the first matching entry wins.
    if (equalBytes(s.certId, id.data(), size_t(id.length()))) return s;
  }
  throw SslException(kInvalidOcsp, "OCSP response does not match requested cert");
}

plat::Time MbedTlsOcspResponse::nextUpdate(const SslCertificate& cert,
                                           const SslCertificate& issuer) {
  checkResponseStatus();
  // Gives -1 if the entry has no such time. Neither signature nor freshness is checked here.
  return find(cert, issuer).nextUpdate;
}

bool MbedTlsOcspResponse::matchesResponder(const SslCertificate& cert) const {
  if (responderName) {
    DerBytes name = cert.derSubjectName();
    return equalBytes(*responderName, name.data(), name.size());
  }
  if (responderKey) {
    plat::MBuf<unsigned char> digest;
    DerBytes key = cert.publicKey();
    // Only SHA-1 can match, since the parser accepts nothing but a 20-byte key hash.
    crypto::shaDigest(160, int(key.size()), key.data(), digest, true);
    return equalBytes(*responderKey, digest.data(), size_t(digest.length()));
  }
  return false;
}

SslCertificatePtr MbedTlsOcspResponse::findSigner() const {
  for (const SslCertificatePtr& c : certs)
    if (matchesResponder(*c)) return c;
  return nullptr;
}

void MbedTlsOcspResponse::verify(const SslCertificate& issuer,
                                 const plat::MBuf<unsigned char>& sentNonce, plat::Time time) {
  checkResponseStatus();
  // The nonces are compared only when both sides have one. If either is missing, the
  // kOcspNonceRequire setting refuses the response; otherwise each entry must carry a nextUpdate,
  // so that an old answer cannot be replayed without limit.
  if (responseNonce && !sentNonce.empty()) {
    if (!equalBytes(*responseNonce, sentNonce.data(), size_t(sentNonce.length())))
      throw SslException(kOcspNotTrusted, "nonce mismatch");
  } else if (ocspNonce() != kOcspNonceRequire) {
    for (const Single& s : singles)
      if (s.nextUpdate < 1) throw SslException(kOcspNotTrusted, "nextUpdate required if no nonce");
  } else {
    throw SslException(kOcspNotTrusted, "response nonce mandated");
  }

  DerBytes issuerDer = issuer.derCertificate();
  // The lookup and the chain hold shared certificate pointers, and `issuer` is only a reference,
  // so a certificate of its own is made from the DER.
  SslCertificatePtr issuerCopy = SslCertificate::fromDer(int(issuerDer.size()), issuerDer.data());
  bool issuerSigned = matchesResponder(issuer);
  // The responder id only selects a candidate. Whether that certificate may answer is settled by
  // the signature, the chain and the usage check further down.
  SslCertificatePtr signer = issuerSigned ? issuerCopy : findSigner();
  if (!signer) throw SslException(kOcspNotTrusted, "signing cert not found");
  auto* signerCrt = dynamic_cast<const MbedTlsCertificate*>(signer.get());
  if (!signerCrt) throw SslException(kOcspNotTrusted, "signing cert not found");

  std::unique_ptr<SslCertLookupCustom> lookup(new SslCertLookupCustom);
  // With the issuer as the only anchor, a delegated responder has to chain up to it and not to
  // some other root.
  lookup->addCertificate(issuerCopy);
  MbedTlsTrustManager tm(std::move(lookup));
  tm.strongProfile = strongProfile;
  const mbedtls_x509_crt_profile& profile = *tm.profile();
  const mbedtls_pk_context* key = &signerCrt->crt()->pk;
  // Digest, scheme and key are held against the profile before the signature is computed, so a
  // weak one fails even if the signature is correct.
  if (profileRejectsMd(profile, sigMd)) throw SslException(kWeakSignature, "weak digest");
  if (profileRejectsPk(profile, sigPk)) throw SslException(kWeakSignature, "weak signing scheme");
  if (profileRejectsKey(profile, mbedtls_pk_get_type(key), key))
    throw SslException(kWeakSignature, "weak key");

  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(sigMd);
  if (!md) throw SslException(kOcspNotTrusted, "!md_info");
  unsigned char hash[MBEDTLS_MD_MAX_SIZE];
  // Hashes the signed bytes as received, header included.
  check(mbedtls_md(md, der.data() + tbsOffset, tbsLength, hash));
  if (mbedtls_pk_verify_ext(sigPk, sigOpts, const_cast<mbedtls_pk_context*>(key), sigMd, hash,
                            mbedtls_md_get_size(md), signature.data(), signature.size()) != 0)
    throw SslException(kOcspNotTrusted, "bad signature");

  // The issuer signed itself: the caller trusts it already, and a lookup
  // holding only the issuer cannot anchor the issuer's own chain.
  SslCertChain chain;
  if (issuerSigned)
    chain.push_back(issuerCopy);
  else
    chain = tm.validate(signer, &certs, time);
  // The host argument is null because a responder is judged by its usage, not by a name.
  OcspUsageVerifier().verify(chain, nullptr);
}

void MbedTlsOcspResponse::checkCertStatus(const SslCertificate& cert, const SslCertificate& issuer,
                                          plat::Time time) {
  VerifyTimeScope scope(time);
  checkResponseStatus();
  const Single& s = find(cert, issuer);
  plat::Time now = verifyClockNow();
  // Both limits are inclusive: an entry is accepted when thisUpdate or nextUpdate equals now.
  if (s.thisUpdate > now) throw SslException(kOcspNotYetValid);
  // The test for 0 or more skips the -1 of an absent nextUpdate. Times come before status, so an
  // outdated entry that says revoked is reported as expired.
  if (s.nextUpdate >= 0 && s.nextUpdate < now) throw SslException(kOcspExpired);
  if (s.certStatus == 1) throw SslException(kCertRevoked);
  // Status 2 means the responder does not know the certificate, which is not taken as good.
  if (s.certStatus == 2) throw SslException(kOcspWrongResponder);
}

}  // namespace ssl
