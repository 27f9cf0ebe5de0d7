// The URL of a cloud service call: the service URI, the API version, a path
// and a query, none of them escaped.
//
//   hosted::HostedUri uri(rendezvousUri, "peer");
//   uri.addQuery("timeout", 25);
//   uri.str();  // rendezvousUri + "/1.6/peer?timeout=25"
#pragma once

#include "kqcore/base/plat/DString.h"

namespace hosted {

extern const char* const hostedApiVersion;  // "1.6"

class HostedUri {
 public:
  // `serviceUri` is not copied and must outlive the builder; a null first
  // segment leaves the path unstarted (an empty one starts it).
  HostedUri(const char* serviceUri, const char* firstSegment);
  HostedUri(const HostedUri&) = delete;
  HostedUri& operator=(const HostedUri&) = delete;

  // Both only before str() (fatal assertion otherwise).
  HostedUri& addPath(const char* segment);
  HostedUri& addQuery(const char* name, int value);
  // Built on the first call, the same text afterwards.
  const char* str();

 private:
  const char* serviceUri_;
  plat::DString path_;
  plat::DString query_;
  plat::DString url_;
  bool pathStarted_ = false;
  bool queryStarted_ = false;
  bool built_ = false;
};

}  // namespace hosted
