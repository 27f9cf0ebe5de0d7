/*
 * Gathers path and query in buffers of their own and joins them to the service URI and version in
 * str(). Flags rather than lengths decide on separators, so an empty first segment followed by "a"
 * gives "/1.6//a".
 */
#include "libs/hosted/HostedUri.h"

#include "kqcore/base/plat/Assert.h"

namespace hosted {

const char* const hostedApiVersion = "1.6";

HostedUri::HostedUri(const char* serviceUri, const char* firstSegment) : serviceUri_(serviceUri) {
  if (firstSegment) {
    path_.append(firstSegment);
    pathStarted_ = true;
  }
}

HostedUri& HostedUri::addPath(const char* segment) {
  bool str = built_;
  PLAT_ASSERT(!str);
  if (pathStarted_) path_.append("/");
  path_.append(segment);
  pathStarted_ = true;
  return *this;
}

HostedUri& HostedUri::addQuery(const char* name, int value) {
  bool str = built_;
  PLAT_ASSERT(!str);
  if (queryStarted_) query_.append("&");
  query_.appendf("%s=%d", name, value);
  queryStarted_ = true;
  return *this;
}

const char* HostedUri::str() {
  // url_ is only appended to, so without this check a second call would double the text.
  if (!built_) {
    url_.appendf("%s/%s", serviceUri_ ? serviceUri_ : "", hostedApiVersion);
    if (pathStarted_) url_.appendf("/%s", path_.c_str());
    if (queryStarted_) url_.appendf("?%s", query_.c_str());
    built_ = true;
  }
  return url_.c_str();
}

}  // namespace hosted
