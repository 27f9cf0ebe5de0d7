// An OCSP request (RFC 6960) for one certificate and its issuer, with a
// fresh nonce unless `OcspNonce` is "None". Fetching it is the caller's job.
#pragma once

#include <memory>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/libs/ssl/SslCertificate.h"

namespace ssl {

class OcspRequest {
 public:
  // crypto::MbedTlsException "writeOcscpRequestDer" when encoding fails.
  static std::unique_ptr<OcspRequest> create(const SslCertificate& cert,
                                             const SslCertificate& issuer);
  // The CertID element alone, hashed with SHA-1 (160) or SHA-2 (224, 256,
  // 384, 512); crypto::MbedTlsException "writeCertId" on failure.
  static plat::MBuf<unsigned char> writeCertId(int digestBits, const SslCertificate& cert,
                                               const SslCertificate& issuer);
  virtual ~OcspRequest() = default;

  plat::MBuf<unsigned char> der;
  // The 32 random bytes sent; empty without a nonce.
  plat::MBuf<unsigned char> nonce;

 protected:
  OcspRequest() = default;
};

}  // namespace ssl
