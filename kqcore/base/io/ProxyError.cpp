#include "kqcore/base/io/ProxyError.h"

#include <cstring>

namespace io {

namespace {

const char* const kReasons[] = {
    ProxyError::kBadConnection,
    ProxyError::kConnectionError,
    ProxyError::kBadProtocol,
    ProxyError::kAuthenticationUnsupported,
    ProxyError::kAuthenticationRequired,
    ProxyError::kAuthenticationFailed,
    ProxyError::kConnectFailed,
    ProxyError::kConnectDenied,
};

}  // namespace

bool ProxyError::isReasonName(const char* reason) {
  if (!reason) return false;
  for (const char* r : kReasons)
    if (std::strcmp(r, reason) == 0) return true;
  return false;
}

ProxyError::ProxyError(const char* reason, const char* proxy, const char* description,
                       const plat::Exception* cause)
    : proxy_(proxy) {
  setType("ProxyError");
  reason_[0] = '\0';
  plat::bufAppend(reason_, kReasonSize, reason);
  if (!description) description = isReasonName(reason) ? reason : "invalid";
  plat::bufAppendf(text_, "Proxy error via %s: %s (%s)", proxy ? proxy : "", description, reason_);
  if (cause) cause_.emplace(*cause);
}

}  // namespace io
