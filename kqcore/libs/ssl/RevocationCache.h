// What the revocation checks fetched: CRLs by issuer and distribution-point
// URL, OCSP answers by issuer, certificate and responder URL. Entries expire
// by their lifetime or the data's nextUpdate, whichever is first; each kind
// keeps at most its maximum, dropping the least recently used. One thread.
#pragma once

#include <list>
#include <memory>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/ssl/OcspResponse.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslRevocationList.h"

namespace ssl {

class RevocationCache {
 public:
  // What is found stays the cache's: keep a shared copy beyond the next call.
  SslRevocationList* findCrl(const SslCertificate& issuer, const char* url);
  OcspResponse* findOcspResponse(const SslCertificate& cert, const SslCertificate& issuer,
                                 const char* url);
  void addCrl(const SslCertificate& issuer, const char* url,
              const plat::SharedPtr<SslRevocationList>& crl);
  // Throws what OcspResponse::nextUpdate throws for an answer that does not
  // cover the certificate; an answer without nextUpdate is not kept.
  void addOcspResponse(const SslCertificate& cert, const SslCertificate& issuer, const char* url,
                       const plat::SharedPtr<OcspResponse>& response);

  int crlMaxEntries = 0;
  int crlLifetimeMs = 0;
  int ocspMaxEntries = 0;
  int ocspLifetimeMs = 0;

  struct Entry {
    plat::MBuf<unsigned char> issuerDigest;
    plat::MBuf<unsigned char> certDigest;
    plat::String url;
    plat::SharedPtr<SslRevocationList> crl;
    plat::SharedPtr<OcspResponse> ocsp;
    plat::Time expiry = 0;
  };

 private:
  using List = std::list<Entry>;
  static Entry keyOf(const SslCertificate& issuer, const SslCertificate* cert, const char* url);
  void dropExpired();
  static Entry* find(List& list, const Entry& key);
  static void insert(List& list, Entry entry, int maximum);

  List crls_;
  List ocsp_;
};

}  // namespace ssl
