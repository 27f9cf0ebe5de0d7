// A parsed certificate revocation list (RFC 5280): who issued it, whether
// that certificate signed it, and whether it lists a certificate.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/ssl/SslCertificate.h"

namespace ssl {

class SslRevocationList {
 public:
  // SslException 12 when the bytes are no CRL.
  static std::unique_ptr<SslRevocationList> create(int length, const uint8_t* bytes);
  virtual ~SslRevocationList() = default;

  // Throws unless `issuer` issued and signed the list (SslException 15, or
  // 7 for what the profile does not allow).
  virtual void verify(const SslCertificate& issuer) = 0;
  // Throws SslException 12 (another issuer), 13/14 (not yet valid/expired
  // by the verification clock) or 5 (listed and revoked).
  virtual void checkCertificate(const SslCertificate& cert) = 0;

  // See SslTrustManager: 1 strong, 0 relaxed.
  uint32_t strongProfile = 1;
  plat::String issuerName;
  plat::MBuf<unsigned char> derIssuerName;
  plat::Time thisUpdate = 0;
  // The largest time when the list names none.
  plat::Time nextUpdate = 0;

 protected:
  SslRevocationList() = default;
};

}  // namespace ssl
