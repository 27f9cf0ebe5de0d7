// OCSP responses read with mbed TLS's ASN.1 and X.509 primitives.
#pragma once

#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509.h>

#include <optional>
#include <vector>

#include "kqcore/libs/ssl/OcspResponse.h"

namespace ssl {

// A response parsed once, in the constructor, which throws on malformed input. If the responder
// reported an error, only responseStatus is meaningful and the other parsed fields keep their
// defaults.
class MbedTlsOcspResponse : public OcspResponse {
 public:
  MbedTlsOcspResponse(int length, const uint8_t* bytes);
  ~MbedTlsOcspResponse() override;

  plat::Time nextUpdate(const SslCertificate& cert, const SslCertificate& issuer) override;
  void checkResponseStatus() override;
  void verify(const SslCertificate& issuer, const plat::MBuf<unsigned char>& sentNonce,
              plat::Time time) override;
  void checkCertStatus(const SslCertificate& cert, const SslCertificate& issuer,
                       plat::Time time) override;

  // One answer from the list, still tied to its certificate only by the encoded CertID.
  struct Single {
    std::vector<uint8_t> certId;
    int digestBits = 0;
    // 0 is good, 1 revoked and 2 unknown; the default is the value that checkCertStatus() refuses.
    int certStatus = 2;
    plat::Time thisUpdate = -1;
    // Stays -1 when the responder gave no such time.
    plat::Time nextUpdate = -1;
  };

 private:
  void parse();
  void parseBasic(unsigned char* p, const unsigned char* end);
  void parseSingle(unsigned char** p, const unsigned char* end);
  const Single& find(const SslCertificate& cert, const SslCertificate& issuer) const;
  bool matchesResponder(const SslCertificate& cert) const;
  // The first included certificate that matches the responder id.
  SslCertificatePtr findSigner() const;

  plat::Time producedAt = -1;
  plat::MBuf<unsigned char> der;
  int responseStatus = -1;
  // The signed range within `der`, header included.
  size_t tbsOffset = 0, tbsLength = 0;
  mbedtls_md_type_t sigMd = MBEDTLS_MD_NONE;
  mbedtls_pk_type_t sigPk = MBEDTLS_PK_NONE;
  // Owned here and released in the destructor.
  void* sigOpts = nullptr;
  std::vector<uint8_t> signature;
  SslCertChain certs;
  // Parsing a successful response sets exactly one of the first two.
  std::optional<std::vector<uint8_t>> responderName, responderKey, responseNonce;
  std::vector<Single> singles;
};

}  // namespace ssl
