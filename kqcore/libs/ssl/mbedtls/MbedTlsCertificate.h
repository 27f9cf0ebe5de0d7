// The certificate over mbed TLS's X.509 parser; the trust manager and the
// TLS engine hand its parsed object to the library directly.
#pragma once

#include <mbedtls/x509_crt.h>

#include "kqcore/libs/ssl/SslCertificate.h"

namespace ssl {

class MbedTlsCertificate : public SslCertificate {
 public:
  // Parses a copy of the bytes; throws SslException 0.
  MbedTlsCertificate(int length, const uint8_t* bytes);
  ~MbedTlsCertificate() override;

  crypto::RsaPublicKey* rsaPublicKey() const override;
  crypto::EcKey* ecPublicKey() const override;
  void checkValidity() const override;
  std::vector<plat::String> crlDistributionPoints() const override;
  std::vector<plat::String> ocspResponderUrls() const override;

  const mbedtls_x509_crt* crt() const noexcept { return &crt_; }
  mbedtls_x509_crt* crt() noexcept { return &crt_; }

 private:
  // The extnValue contents of the extension with that OID (DER bytes), or
  // an empty span.
  DerBytes findExtension(const unsigned char* oidDer, size_t oidLen) const;
  void readAltNames();

  mbedtls_x509_crt crt_;
};

// The dotted text of a DER OID (at most 128 bytes); null when it does not
// fit.
plat::String oidText(const mbedtls_x509_buf& oid);
// The library's validity time as a wall-clock time; SslException 0 when it
// is no valid date.
plat::Time certTime(const mbedtls_x509_time& t);
// RFC 4514 style text of a Name.
plat::String nameText(const mbedtls_x509_name* name);

}  // namespace ssl
