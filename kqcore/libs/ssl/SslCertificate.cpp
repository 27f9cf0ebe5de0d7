/*
 * Implements what a certificate can answer from its stored fields, the clock behind validity
 * checks, and the reading of PEM bundles. The clock setting is one variable shared by the whole
 * process. A bundle is cut at its BEGIN and END markers, and each piece goes through fromPem and
 * then checkValidity, whose exceptions are logged and do not end the scan.
 */
#include "kqcore/libs/ssl/SslCertificate.h"

#include <cstring>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/ssl/SslException.h"

namespace ssl {

namespace {

plat::LogSrc vlog("SslCertificate");

// Any negative value selects the real clock; 0 is already a fixed time.
plat::Time fixedClock = -1;

const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";

}  // namespace

plat::Time verifyClockNow() {
  return fixedClock >= 0 ? fixedClock : plat::getTime();
}

plat::Time setVerifyClock(plat::Time fixed) {
  plat::Time old = fixedClock;
  fixedClock = fixed;
  return old;
}

bool SslCertificate::hasExtKeyUsage(const char* oid) const {
  for (const plat::String& usage : extKeyUsages_)
    if (strcmp(usage.c_str(), oid) == 0) return true;
  return false;
}

// Compares the two encoded names only; no signature is looked at. Equal sizes are required first,
// so memcmp stays within both.
bool SslCertificate::selfIssued() const {
  return derIssuer_.size() == derSubject_.size() &&
         memcmp(derIssuer_.data(), derSubject_.data(), derIssuer_.size()) == 0;
}

bool SslCertificate::sameDer(const SslCertificate& other) const {
  return der_.size() == other.der_.size() &&
         memcmp(der_.data(), other.der_.data(), der_.size()) == 0;
}

plat::String SslCertificate::sha1Fingerprint() const {
  crypto::Sha sha(160, true);
  sha.update(int(der_.size()), der_.data());
  unsigned char digest[20];
  sha.final(digest, sizeof(digest));
  return plat::binToHex(20, digest);
}

std::vector<plat::String> SslCertificate::attributeValues(const SslAttributes& attrs,
                                                          const char* oid) {
  std::vector<plat::String> values;
  for (const SslAttribute& a : attrs)
    if (strcmp(a.oid.c_str(), oid) == 0) values.push_back(a.value);
  return values;
}

plat::String SslCertificate::firstAttributeValue(const SslAttributes& attrs, const char* oid) {
  for (const SslAttribute& a : attrs)
    if (strcmp(a.oid.c_str(), oid) == 0) return a.value;
  return plat::String();
}

plat::String SslCertificate::displayName(const SslAttributes& subject,
                                         const SslAltNames* altNames) {
  for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10"}) {
    plat::String v = firstAttributeValue(subject, oid);
    // An empty value counts as missing, so an empty unit does not hide the organisation.
    if (!v.empty()) return v;
  }
  plat::String email = firstAttributeValue(subject, "1.2.840.113549.1.9.1");
  // Tests for null, not for empty: the default-constructed string of a missing address moves the
  // search on to the alternative names.
  if (!email.isNull()) return email;
  if (altNames) {
    for (const SslAltName& n : *altNames)
      if (n.type == SslAltName::kRfc822) return n.value;
  }
  if (!subject.empty()) return subject.front().value;
  return plat::String("");
}

SslCertChain readPemCertificates(int length, const char* text) {
  std::string rest(text, size_t(length));
  SslCertChain certs;
  size_t from = 0;
  try {
    while (true) {
      size_t begin = rest.find(kBegin, from);
      if (begin == std::string::npos) break;
      size_t end = rest.find(kEnd, begin);
      // A block without an end marker ends the scan quietly, and the certificates read so far are
      // returned.
      if (end == std::string::npos) break;
      size_t cut = end + sizeof(kEnd) - 1;
      std::string piece = rest.substr(begin, cut - begin);
      try {
        certs.push_back(SslCertificate::fromPem(piece.c_str()));
        // Runs after the append, so an expired certificate stays in the list although its
        // exception is caught and logged below.
        certs.back()->checkValidity();
      } catch (plat::Exception& e) {
        vlog.debug("Bad cert in PEM file: %s", shownText(e).c_str());
      }
      if (cut >= rest.size()) break;
      from = cut + 1;
    }
  } catch (...) {
    certs.clear();
    throw;
  }
  return certs;
}

}  // namespace ssl
