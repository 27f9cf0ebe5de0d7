// A failed libopus call: "<call>: <libopus text> (<code>)".
#pragma once

#include "kqcore/base/plat/Exception.h"

namespace rtp {

class OpusException : public plat::Exception {
 public:
  OpusException(const char* call, int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace rtp
