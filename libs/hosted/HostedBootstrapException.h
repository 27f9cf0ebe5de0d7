// The error of the bootstrap: always of kind Bootstrap.
#pragma once

#include "libs/hosted/HostedException.h"

namespace hosted {

extern const char* const kCodeNoBootstrap;     // "BTPNoBootstrap"
extern const char* const kCodeBootstrapLimit;  // "BTPBootstrapLimit"

class HostedBootstrapException : public HostedException {
 public:
  // An HTTP status gives the code named after it, anything else "Network".
  explicit HostedBootstrapException(const plat::Exception& cause);
  // A null detail gives the code's own text ("No more Bootstrap servers",
  // "Gave up after too many attempts"), or none for other codes.
  HostedBootstrapException(const char* code, const char* detail);
};

}  // namespace hosted
