// The exception that closes an RFB connection: a message, a type name and a
// reason code. The code is a set of flags that say what the peer is told.
// Lives with the pixel types so that both the authentication library and the
// protocol engine above it can throw it.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace rfb {

class ConnClose : public plat::Exception {
 public:
  // Reason bits.
  static constexpr uint32_t kFlag1 = 0x01;     // first flag byte of Close
  static constexpr uint32_t kFlag2 = 0x02;     // second flag byte of Close
  static constexpr uint32_t kTellPeer = 0x04;  // tell the peer before closing
  static constexpr uint32_t kShowText = 0x08;  // the text may be shown to the peer
  static constexpr uint32_t kReceived = 0x10;  // the peer sent this close

  // Reason codes in use.
  static constexpr uint32_t kTransferred = 0;
  static constexpr uint32_t kError = 3;     // any other failure
  static constexpr uint32_t kSession = 4;   // session ended or not shared
  static constexpr uint32_t kRefused = 13;  // version, security, authentication
  static constexpr uint32_t kQuery = 15;    // the desktop user's query failed

  // Empty message and type, reason 0.
  ConnClose() = default;
  // The message is kept whole as well as in the cut exception text.
  ConnClose(const char* message, const char* type, uint32_t reason);

  uint32_t reason() const noexcept { return reason_; }
  bool hasFlag(uint32_t flag) const noexcept { return (reason_ & flag) != 0; }
  // The full message (never null).
  const char* message() const noexcept { return message_.c_str(); }

 private:
  uint32_t reason_ = 0;
  plat::String message_;
};

}  // namespace rfb
