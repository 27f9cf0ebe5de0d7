// A parsed X.509 certificate: its DER pieces, names (as attribute lists and
// as RFC 4514 style text), validity, key usages, alternative names and
// public key. Immutable once built; shared through plat::SharedPtr, and
// chains of them are ordered leaf first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace crypto {
class EcKey;
class RsaPublicKey;
}  // namespace crypto

namespace ssl {

class SslCertificate;
using SslCertificatePtr = plat::SharedPtr<SslCertificate>;
using SslCertChain = std::vector<SslCertificatePtr>;
using DerBytes = std::span<const uint8_t>;

enum SslKeyType : uint32_t { kKeyRsa = 0, kKeyEc = 1, kKeyOther = 2 };

// RFC 5280 key-usage bit numbers.
enum SslKeyUsage : uint16_t {
  kKuDigitalSignature = 1 << 0,
  kKuNonRepudiation = 1 << 1,
  kKuKeyEncipherment = 1 << 2,
  kKuDataEncipherment = 1 << 3,
  kKuKeyAgreement = 1 << 4,
  kKuKeyCertSign = 1 << 5,
  kKuCrlSign = 1 << 6,
  kKuEncipherOnly = 1 << 7,
  kKuDecipherOnly = 1 << 8,
};

struct SslAltName {
  enum Type : uint32_t { kDns = 0, kIp = 1, kRfc822 = 2, kOther = 3 };
  uint32_t type;
  plat::String value;
  // otherName only: the dotted type id.
  plat::String oid;
};
using SslAltNames = std::vector<SslAltName>;

// (dotted OID, value text), most specific attribute first.
struct SslAttribute {
  plat::String oid;
  plat::String value;
};
using SslAttributes = std::vector<SslAttribute>;

class SslCertificate : plat::NonCopyable {
 public:
  virtual ~SslCertificate() = default;

  // Throw SslException 0 with the library's text when the input does not
  // parse or decode; fromPem reads the first CERTIFICATE block.
  static SslCertificatePtr fromDer(int length, const uint8_t* bytes);
  static SslCertificatePtr fromPem(const char* text);

  // A new key owned by the caller; plat::Exception when the key is of
  // another kind (or, for EC, on a curve other than P-224 to P-521).
  virtual crypto::RsaPublicKey* rsaPublicKey() const = 0;
  virtual crypto::EcKey* ecPublicKey() const = 0;
  // Throws SslException 2 (expired) or 1 (not yet valid) against the
  // verification clock (see verifyClockNow).
  virtual void checkValidity() const = 0;
  // URL texts; SslException 10 or 0 as described in the implementation.
  virtual std::vector<plat::String> crlDistributionPoints() const = 0;
  virtual std::vector<plat::String> ocspResponderUrls() const = 0;

  uint32_t keyType() const noexcept { return keyType_; }
  DerBytes derCertificate() const noexcept { return der_; }
  DerBytes derIssuerName() const noexcept { return derIssuer_; }
  DerBytes derSubjectName() const noexcept { return derSubject_; }
  DerBytes serialNumber() const noexcept { return serial_; }
  DerBytes publicKey() const noexcept { return publicKey_; }
  const plat::String& issuerName() const noexcept { return issuerText_; }
  const plat::String& subjectName() const noexcept { return subjectText_; }
  const SslAttributes& issuerAttributes() const noexcept { return issuerAttrs_; }
  const SslAttributes& subjectAttributes() const noexcept { return subjectAttrs_; }
  const SslAltNames& altNames() const noexcept { return altNames_; }
  plat::Time notBefore() const noexcept { return notBefore_; }
  plat::Time notAfter() const noexcept { return notAfter_; }
  uint16_t keyUsage() const noexcept { return keyUsage_; }
  bool hasKeyUsage() const noexcept { return hasKeyUsage_; }
  bool hasExtKeyUsage() const noexcept { return hasExtKeyUsage_; }
  const std::vector<plat::String>& extKeyUsages() const noexcept { return extKeyUsages_; }
  bool hasExtKeyUsage(const char* oid) const;
  bool selfIssued() const;
  bool sameDer(const SslCertificate& other) const;

  // Lower-case hexadecimal SHA-1 of the DER.
  plat::String sha1Fingerprint() const;

  static std::vector<plat::String> attributeValues(const SslAttributes& attrs, const char* oid);
  static plat::String firstAttributeValue(const SslAttributes& attrs, const char* oid);
  // The name to show a person: common name, unit, organisation, e-mail
  // address, first rfc822 alternative name, first attribute, in that order.
  static plat::String displayName(const SslAttributes& subject, const SslAltNames* altNames);

 protected:
  SslCertificate() = default;

  uint32_t keyType_ = kKeyOther;
  DerBytes der_;
  plat::String issuerText_;
  plat::String subjectText_;
  DerBytes derIssuer_;
  DerBytes derSubject_;
  DerBytes serial_;
  DerBytes publicKey_;
  SslAttributes issuerAttrs_;
  SslAttributes subjectAttrs_;
  SslAltNames altNames_;
  plat::Time notBefore_ = -1;
  plat::Time notAfter_ = -1;
  uint16_t keyUsage_ = 0;
  bool hasKeyUsage_ = false;
  bool hasExtKeyUsage_ = false;
  std::vector<plat::String> extKeyUsages_;
};

// Every certificate between BEGIN and END CERTIFICATE markers, in order.
// A block that does not decode is logged ("Bad cert in PEM file: %s") and
// skipped; one outside its validity period is logged and kept.
SslCertChain readPemCertificates(int length, const char* text);

// The clock of certificate validity checks: the real time, unless a
// VerifyTimeScope (SslTrustManager.h) has fixed it.
plat::Time verifyClockNow();
// Fixes that clock at a wall-clock time (-1: the real clock again); returns
// the previous setting. For VerifyTimeScope.
plat::Time setVerifyClock(plat::Time fixed);

}  // namespace ssl
