/*
 * Parses a DER revocation list with mbed TLS, checks that a given issuer signed it, and looks
 * certificates up in it. The constructor copies the issuer name and the dates out of the parsed
 * list and throws on malformed input. verify judges the issuer and the signature, checkCertificate
 * the dates and the serial numbers. Neither records that it ran, so a caller that needs both
 * answers must call both. A normal return means the check passed.
 */
#include "kqcore/libs/ssl/mbedtls/MbedTlsRevocationList.h"

#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <cstring>
#include <memory>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/mbedtls/MbedTlsCertificate.h"
#include "kqcore/libs/ssl/mbedtls/MbedTlsTrustManager.h"

namespace ssl {

namespace {

bool sameBytes(DerBytes a, const plat::MBuf<unsigned char>& b) {
  return a.size() == size_t(b.length()) && memcmp(a.data(), b.data(), a.size()) == 0;
}

// The parser leaves an absent date all zero, so one non-zero field is enough to show that the list
// carries it.
bool anyField(const mbedtls_x509_time& t) {
  return t.year || t.mon || t.day || t.hour || t.min || t.sec;
}

// Turns a date error into kInvalidCrl, so that the list is blamed and not a certificate.
plat::Time listTime(const mbedtls_x509_time& t) {
  try {
    return certTime(t);
  } catch (SslException&) {
    throw SslException(kInvalidCrl);
  }
}

}  // namespace

std::unique_ptr<SslRevocationList> SslRevocationList::create(int length, const uint8_t* bytes) {
  return std::unique_ptr<SslRevocationList>(new MbedTlsRevocationList(length, bytes));
}

MbedTlsRevocationList::MbedTlsRevocationList(int length, const uint8_t* bytes) {
  mbedtls_x509_crl_init(&crl_);
  try {
    // A negative length becomes 0, which the parser rejects; cast directly it would turn into a
    // huge size_t.
    int ret = mbedtls_x509_crl_parse_der(&crl_, bytes, size_t(length < 0 ? 0 : length));
    if (ret != 0) throw SslException(kInvalidCrl, crypto::MbedTlsException("", ret).str());
    issuerName = nameText(&crl_.issuer);
    derIssuerName = plat::MBuf<unsigned char>(crl_.issuer_raw.p, int(crl_.issuer_raw.len));
    thisUpdate = listTime(crl_.this_update);
    hasNextUpdate_ = anyField(crl_.next_update);
    nextUpdate = hasNextUpdate_ ? listTime(crl_.next_update) : INT64_MAX;
  } catch (...) {
    // The destructor does not run when the constructor throws, so the parsed list is freed here.
    mbedtls_x509_crl_free(&crl_);
    throw;
  }
}

MbedTlsRevocationList::~MbedTlsRevocationList() {
  mbedtls_x509_crl_free(&crl_);
}

void MbedTlsRevocationList::verify(const SslCertificate& issuer) {
  if (!sameBytes(issuer.derSubjectName(), derIssuerName))
    throw SslException(kCrlNotTrusted, "mismatched issuer");
  auto* crt = dynamic_cast<const MbedTlsCertificate*>(&issuer);
  if (!crt) throw SslException(kCrlNotTrusted, "mismatched issuer");
  if (mbedtls_x509_crt_check_key_usage(crt->crt(), MBEDTLS_X509_KU_CRL_SIGN) != 0)
    throw SslException(kCrlNotTrusted, "missing CRL sign usage");

  // The empty lookup is never asked: the manager only turns strongProfile into the profile that
  // chain verification uses too.
  std::unique_ptr<SslCertLookup> none(new SslCertLookupCustom);
  MbedTlsTrustManager tm(std::move(none));
  tm.strongProfile = strongProfile;
  const mbedtls_x509_crt_profile& profile = *tm.profile();
  const mbedtls_pk_context* key = &crt->crt()->pk;
  if (profileRejectsMd(profile, crl_.sig_md)) throw SslException(kWeakSignature, "weak digest");
  if (profileRejectsPk(profile, crl_.sig_pk))
    throw SslException(kWeakSignature, "weak signing scheme");
  if (profileRejectsKey(profile, mbedtls_pk_get_type(key), key))
    throw SslException(kWeakSignature, "weak key");

  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(crl_.sig_md);
  if (!md) throw SslException(kCrlNotTrusted, "!md_info");
  unsigned char hash[MBEDTLS_MD_MAX_SIZE];
  // The signature covers only the to-be-signed part, hashed with the digest the list itself names.
  if (mbedtls_md(md, crl_.tbs.p, crl_.tbs.len, hash) != 0 ||
      mbedtls_pk_verify_ext(crl_.sig_pk, crl_.sig_opts, const_cast<mbedtls_pk_context*>(key),
                            crl_.sig_md, hash, mbedtls_md_get_size(md), crl_.sig.p,
                            crl_.sig.len) != 0)
    throw SslException(kCrlNotTrusted, "bad signature");
}

void MbedTlsRevocationList::checkCertificate(const SslCertificate& cert) {
  if (!sameBytes(cert.derIssuerName(), derIssuerName))
    throw SslException(kInvalidCrl, "CRL does not match certificate");
  // Judged by the verification clock (VerifyTimeScope), not the library's.
  plat::Time now = verifyClockNow();
  if (thisUpdate > now) throw SslException(kCrlNotYetValid);
  // A list without a next update counts as expired, even though nextUpdate then holds INT64_MAX.
  if (!hasNextUpdate_ || nextUpdate < now) throw SslException(kCrlExpired);
  DerBytes serial = cert.serialNumber();
  // The first entry is embedded in crl_, so a list that revokes nothing shows as a null raw.p, not
  // as a null entry.
  for (const mbedtls_x509_crl_entry* e = &crl_.entry; e && e->raw.p; e = e->next) {
    // An entry counts from its date on: one dated tomorrow lets the certificate pass today.
    if (e->serial.len == serial.size() && memcmp(e->serial.p, serial.data(), serial.size()) == 0 &&
        listTime(e->revocation_date) <= now)
      throw SslException(kCertRevoked);
  }
}

}  // namespace ssl
