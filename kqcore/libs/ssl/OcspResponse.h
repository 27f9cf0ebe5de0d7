// A parsed OCSP response (RFC 6960, basic responses only): whether the
// responder answered, whether the answer is genuine and fresh, and the
// certificate's status. Immutable once parsed, except strongProfile.
#pragma once

#include <memory>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/ssl/SslCertificate.h"

namespace ssl {

class OcspResponse {
 public:
  // SslException 18 when the bytes are no OCSP response we can read.
  static std::unique_ptr<OcspResponse> create(int length, const uint8_t* bytes);
  virtual ~OcspResponse() = default;

  // The nextUpdate of the answer for the pair (-1: none); checks the
  // response status first.
  virtual plat::Time nextUpdate(const SslCertificate& cert, const SslCertificate& issuer) = 0;
  // SslException 22 unless the responder answered successfully.
  virtual void checkResponseStatus() = 0;
  // Throws unless the answer is signed by the issuer or a responder it
  // authorised, valid at `time`, and bound to `sentNonce` as `OcspNonce`
  // demands.
  virtual void verify(const SslCertificate& issuer, const plat::MBuf<unsigned char>& sentNonce,
                      plat::Time time) = 0;
  // Throws unless the certificate is good and the answer current at `time`.
  virtual void checkCertStatus(const SslCertificate& cert, const SslCertificate& issuer,
                               plat::Time time) = 0;

  // The certificate profile of the signature check (see SslTrustManager).
  uint32_t strongProfile = 1;

 protected:
  OcspResponse() = default;
};

}  // namespace ssl
