/*
 * Builds bootstrap errors from a lower-level exception or from a code, filling in a standard text
 * when the caller gives no detail.
 */
#include "libs/hosted/HostedBootstrapException.h"

#include <cstring>

namespace hosted {

const char* const kCodeNoBootstrap = "BTPNoBootstrap";
const char* const kCodeBootstrapLimit = "BTPBootstrapLimit";

namespace {

// Compares contents, not pointers, so an equal code from elsewhere matches; null and unknown codes
// yield null.
const char* defaultText(const char* code) {
  if (!code) return nullptr;
  if (std::strcmp(code, kCodeNoBootstrap) == 0) return "No more Bootstrap servers";
  if (std::strcmp(code, kCodeBootstrapLimit) == 0) return "Gave up after too many attempts";
  return nullptr;
}

}  // namespace

HostedBootstrapException::HostedBootstrapException(const plat::Exception& cause)
    : HostedException(kBootstrap, cause, nullptr) {}

HostedBootstrapException::HostedBootstrapException(const char* code, const char* detail)
    : HostedException(kBootstrap, code, detail ? detail : defaultText(code)) {}

}  // namespace hosted
