// The revocation check of a key from a directory certificate: every
// certificate of the verified chain but the trust anchor is asked about,
// from the anchor's end, first of its OCSP responders, then of its CRLs
// (HTTP, HTTPS, LDAP, LDAPS), one request at a time on the main loop. The
// mode says how strictly missing information counts.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "kqcore/base/http/HttpClient.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "libs/pubKey/PubkeyRevocationChecker.h"

namespace ssl {
class OcspResponse;
class SslRevocationList;
class SslTrustManager;
}  // namespace ssl

namespace pubKey {

class RevocationSources;

// The values of `LdapCertificateRevocation`, in order.
enum RevocationMode : uint32_t {
  kRevocationEnforceOcsp = 0,
  kRevocationEnforce = 1,
  kRevocationCheckIfAvailable = 2,
  kRevocationIgnore = 3,
};

// The default of `LdapCertificateCrlLimit`, in bytes.
constexpr int kDefaultCrlLimit = 26214400;

// The checker a directory certificate's key carries under `mode`: none for
// kRevocationIgnore.
plat::SharedPtr<PubkeyRevocationChecker> makeRevocationChecker(const ssl::SslCertChain& chain,
                                                               uint32_t mode,
                                                               RevocationSources* sources,
                                                               int crlLimit);

class LdapRevocationChecker : public PubkeyRevocationChecker, public http::HttpCallback {
 public:
  // `chain` runs from the leaf to the trust anchor. The HTTP client and
  // trust manager are taken from `sources` now and kept; `sources` itself
  // must outlive the checker.
  LdapRevocationChecker(const ssl::SslCertChain& chain, uint32_t mode, RevocationSources* sources,
                        int crlLimit);
  ~LdapRevocationChecker() override;

  // Starts again from the anchor's end; a check still running is dropped.
  void check(PubkeyRevocationCheckerCallback* callback) override;

  bool acceptStatus(http::HttpRequest* request, int status) override;
  void requestComplete(http::HttpRequest* request) override;
  void requestFailed(http::HttpRequest* request, const plat::Exception& error) override;

  // Seconds a CRL download may take: one per 608 KiB of the limit, at
  // least one.
  static int crlFetchTimeout(int crlLimit);
  int fetchTimeoutSeconds() const noexcept { return fetchTimeout_; }

 private:
  // Where the current certificate stands after a step.
  enum class Step { kWait, kPass, kNext, kStop };

  void nextCertificate();
  Step startOcsp();
  Step nextOcsp();
  Step ocspReply();
  Step evaluateOcsp(ssl::OcspResponse& response);
  Step startCrl();
  Step nextCrl();
  Step crlReply();
  plat::SharedPtr<ssl::SslRevocationList> acceptCrl(const uint8_t* data, int length);
  plat::SharedPtr<ssl::SslRevocationList> fetchLdapCrl(const char* url);
  Step evaluateCrl(ssl::SslRevocationList& crl);
  // What a status test that threw `error` (or nothing) means.
  Step verdict(const plat::Exception* error);
  Step startRequest(http::HttpRequest* request);
  Step failedFetch(const char* text);
  Step afterReply(bool complete, const char* errorText);
  void resumeWith(Step step);
  // The last calls of a check: the checker may be gone when they return.
  Step fail();
  Step report(const plat::Exception* error);
  const char* what() const { return stage_ == 1 ? "OCSP response" : "CRL"; }

  const ssl::SslCertChain chain_;
  const uint32_t mode_;
  RevocationSources* const sources_;
  const int crlLimit_;
  const int fetchTimeout_;
  plat::SharedPtr<http::HttpClient> client_;
  ssl::SslTrustManager* trustManager_;

  PubkeyRevocationCheckerCallback* callback_ = nullptr;
  ssl::SslCertChain work_;
  ssl::SslCertificatePtr cert_;
  ssl::SslCertificatePtr issuer_;
  std::deque<plat::String> locations_;
  bool ocspTried_ = false;
  plat::String currentUrl_;
  plat::String lastError_;
  plat::MBuf<unsigned char> nonce_;
  uint32_t stage_ = 0;
  std::unique_ptr<http::HttpRequest> pending_;
  // A request may answer inside its own start; the answer waits until start
  // has returned.
  bool starting_ = false;
  int early_ = 0;
  plat::String earlyError_;
};

}  // namespace pubKey
