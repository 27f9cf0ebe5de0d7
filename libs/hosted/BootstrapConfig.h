// The bootstrap configuration: where the bootstrap servers and the first
// Discovery service are, how many numbered configurations each server offers,
// how long a fetched one may be kept, the longest retry delay, and named text
// parameters. One BED map whose "any/signed-data" part may be signed; the
// signing certificate must chain to the vendor certificates and be valid for
// the host the configuration came from.
//
// A signed configuration must carry "any/signed-data" as its first entry, and
// its values are read from a decode of the verified bytes alone: bytes placed
// in front of the signed part can then not change what those bytes mean.
#pragma once

#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hosted/Bed.h"

namespace ssl {
class SslTrustManager;
}

namespace hosted {

class BootstrapConfig {
 public:
  // Parses and checks `bytes`; a signature is verified against `trust` and
  // the host of `sourceUrl` (either may be null, which leaves a signed
  // configuration unverifiable). With `requireSigned` an unsigned one is
  // refused. Every failure is a HostedException of kind Bootstrap.
  BootstrapConfig(const plat::MBuf<unsigned char>& bytes, ssl::SslTrustManager* trust,
                  const char* sourceUrl, bool requireSigned);

  // True unless validFrom lies more than an hour ahead.
  bool isValidNow() const;

  // The "any/value" of the first "any/parameters" element named `name`, or
  // null.
  static plat::String parameter(const BedMap& signedData, const char* name);
  // Throws plat::Exception unless `uri` is usable as a service base URI:
  // "https" (or with `allowHttp` "http"), no query or fragment, a valid host.
  static void checkServiceUri(const char* uri, bool allowHttp);

  int configCount() const noexcept { return configCount_; }
  const std::vector<plat::String>& bootstrapUris() const noexcept { return bootstrapUris_; }
  const std::vector<plat::String>& discoveryUris() const noexcept { return discoveryUris_; }
  plat::Time validFrom() const noexcept { return validFrom_; }
  plat::Time maxAge() const noexcept { return maxAge_; }
  int maxBackoffSecs() const noexcept { return maxBackoffSecs_; }
  const plat::StringMap& parameters() const noexcept { return parameters_; }
  bool isSigned() const noexcept { return isSigned_; }

 private:
  void build(const plat::MBuf<unsigned char>& bytes, ssl::SslTrustManager* trust,
             const char* sourceUrl, bool requireSigned);
  void readValues(const BedMap& signedData);
  void verify(const BedMap& signedData, const BedOpaque& signature, rdr::Bytes span,
              ssl::SslTrustManager& trust, const char* sourceUrl);

  int configCount_ = 0;
  std::vector<plat::String> bootstrapUris_;
  std::vector<plat::String> discoveryUris_;
  plat::Time validFrom_ = 0;
  plat::Time maxAge_ = 0;
  int maxBackoffSecs_ = 0;
  plat::StringMap parameters_;
  bool isSigned_ = false;
};

}  // namespace hosted
