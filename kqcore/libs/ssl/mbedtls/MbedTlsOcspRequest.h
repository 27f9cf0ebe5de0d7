// OCSP requests encoded with mbed TLS's DER writer.
#pragma once

#include "kqcore/libs/ssl/OcspRequest.h"

namespace ssl {

class MbedTlsOcspRequest : public OcspRequest {
 public:
  MbedTlsOcspRequest(const SslCertificate& cert, const SslCertificate& issuer);
};

// The identifier's content bytes for a CertID digest size; null for others.
const char* ocspHashOid(int digestBits, size_t* length);

}  // namespace ssl
