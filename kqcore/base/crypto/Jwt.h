// A JSON Web Token split into its three base64url parts (not decoded).
#pragma once

#include "kqcore/base/plat/String.h"

namespace crypto {

class Jwt {
 public:
  Jwt() = default;
  virtual ~Jwt() = default;

  // Header up to the first ".", payload up to the second, signature up to
  // the next ".", LF or CR. Missing parts are null.
  void parse(const char* token);
  // All three parts present and each valid base64 (either alphabet).
  bool isWellFormed() const;

  const plat::String& header() const { return header_; }
  const plat::String& payload() const { return payload_; }
  const plat::String& signature() const { return signature_; }

 private:
  plat::String header_;
  plat::String payload_;
  plat::String signature_;
};

}  // namespace crypto
