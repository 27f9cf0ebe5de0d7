// Certificates, CRLs and OCSP responses as a server or proxy sends them, on
// a fixed verification clock. The first byte chooses: 0 a DER certificate,
// 1 PEM text (one block and the whole chain reader), 2 a CRL, 3 an OCSP
// response. For 2 and 3 the input starts with the issuer's and the checked
// certificate's DER, each after a u16 length.
#include <memory>
#include <string>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/ssl/OcspResponse.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslRevocationList.h"

namespace {

// 2027-06-01, within the seeds' validity.
constexpr plat::Time kNow = plat::kUnixEpochTime + plat::Time(1811808000) * plat::kTimeUnitsPerSec;

void useCertificate(const ssl::SslCertificate& c) {
  fuzz::refusalIsFine([&] { c.checkValidity(); });
  fuzz::refusalIsFine([&] { c.crlDistributionPoints(); });
  fuzz::refusalIsFine([&] { c.ocspResponderUrls(); });
  fuzz::refusalIsFine([&] { std::unique_ptr<crypto::RsaPublicKey>(c.rsaPublicKey()); });
  fuzz::refusalIsFine([&] { std::unique_ptr<crypto::EcKey>(c.ecPublicKey()); });
  c.sha1Fingerprint();
  c.selfIssued();
  ssl::SslCertificate::displayName(c.subjectAttributes(), &c.altNames());
}

// A leading certificate of modes 2 and 3; null when it does not parse.
ssl::SslCertificatePtr leadingCertificate(const uint8_t*& data, size_t& size) {
  if (size < 2) return {};
  size_t len = std::min<size_t>(size_t(data[0]) << 8 | data[1], size - 2);
  ssl::SslCertificatePtr cert;
  fuzz::refusalIsFine([&] { cert = ssl::SslCertificate::fromDer(int(len), data + 2); });
  data += 2 + len;
  size -= 2 + len;
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool clock = [] {
    ssl::setVerifyClock(kNow);
    return true;
  }();
  (void)clock;
  if (size == 0) return 0;
  int which = data[0] % 4;
  data++;
  size--;
  switch (which) {
    case 0:
      fuzz::refusalIsFine([&] {
        ssl::SslCertificatePtr c = ssl::SslCertificate::fromDer(int(size), data);
        if (c) useCertificate(*c);
      });
      break;
    case 1: {
      std::string text = fuzz::text(data, size);
      fuzz::refusalIsFine([&] {
        ssl::SslCertificatePtr c = ssl::SslCertificate::fromPem(text.c_str());
        if (c) useCertificate(*c);
      });
      fuzz::refusalIsFine([&] { ssl::readPemCertificates(int(text.size()), text.c_str()); });
      break;
    }
    case 2: {
      ssl::SslCertificatePtr issuer = leadingCertificate(data, size);
      ssl::SslCertificatePtr cert = leadingCertificate(data, size);
      fuzz::refusalIsFine([&] {
        std::unique_ptr<ssl::SslRevocationList> crl =
            ssl::SslRevocationList::create(int(size), data);
        if (!crl || !issuer || !cert) return;
        fuzz::refusalIsFine([&] { crl->verify(*issuer); });
        crl->checkCertificate(*cert);
      });
      break;
    }
    default: {
      ssl::SslCertificatePtr issuer = leadingCertificate(data, size);
      ssl::SslCertificatePtr cert = leadingCertificate(data, size);
      fuzz::refusalIsFine([&] {
        std::unique_ptr<ssl::OcspResponse> r = ssl::OcspResponse::create(int(size), data);
        if (!r) return;
        fuzz::refusalIsFine([&] { r->checkResponseStatus(); });
        if (!issuer || !cert) return;
        fuzz::refusalIsFine([&] { r->nextUpdate(*cert, *issuer); });
        fuzz::refusalIsFine([&] { r->verify(*issuer, plat::MBuf<unsigned char>(0, true), kNow); });
        r->checkCertStatus(*cert, *issuer, kNow);
      });
      break;
    }
  }
  return 0;
}
