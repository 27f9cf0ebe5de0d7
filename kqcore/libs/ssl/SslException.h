// The exception of every TLS and X.509 failure: one of 24 fixed codes, each
// with a fixed text, optionally followed by ": " and a detail. Callers that
// decide by the kind of failure test the code.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace ssl {

enum SslErrorCode : uint32_t {
  kInvalidCertificate = 0,
  kCertNotYetValid = 1,
  kCertExpired = 2,
  kUnknownIssuer = 3,
  kSelfSignedNotTrusted = 4,
  kCertRevoked = 5,
  kBadCertUsage = 6,
  kWeakSignature = 7,
  kConnectionClosed = 8,
  kHostMismatch = 9,
  kNoCrlEndpoint = 10,
  kRevocationNotFetched = 11,
  kInvalidCrl = 12,
  kCrlNotYetValid = 13,
  kCrlExpired = 14,
  kCrlNotTrusted = 15,
  kStreamTruncated = 16,
  kInvalidKey = 17,
  kInvalidOcsp = 18,
  kOcspNotYetValid = 19,
  kOcspExpired = 20,
  kOcspNotTrusted = 21,
  kOcspNotFetched = 22,
  kOcspWrongResponder = 23,
};

// The fixed text of a code; null for codes above 23.
const char* sslErrorText(uint32_t code);

// "[type] " (when the exception has a type) and the text, for log lines.
plat::String shownText(const plat::Exception& e);

class SslException : public plat::Exception {
 public:
  // A null detail adds nothing; an empty one still adds ": ". The type name
  // stays empty.
  explicit SslException(uint32_t code, const char* detail = nullptr);

  uint32_t code() const noexcept { return code_; }

 private:
  uint32_t code_;
};

}  // namespace ssl
