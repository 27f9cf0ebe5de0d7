// The error of every failed cloud operation: which service or stage failed
// (its kind), a short code text that callers compare by content, a message,
// and for failures inside an HTTP proxy the proxy's reason code.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Exception.h"

namespace hosted {

// Shared code texts.
extern const char* const kCodeGeneralError;  // "GeneralError"
extern const char* const kCodeNetwork;       // "Network"
extern const char* const kCodeBed;           // "BED"
extern const char* const kCodeJson;          // "JSON"
extern const char* const kCodeConfigPkg;     // "ConfigPkg"
extern const char* const kCodeAppData;       // "AppData"
extern const char* const kCodePeerAppData;   // "PeerAppData"

// Type "Hosted"; the message begins with "Hosted <kind> error".
class HostedException : public plat::Exception {
 public:
  enum Kind : uint32_t {
    kNoError = 0,
    kConfiguration = 1,
    kBootstrap = 2,
    kDiscovery = 3,
    kConnectionBroker = 4,
    kRendezvous = 5,
    kDataRelay = 6,
    kPeerToPeer = 7,
    kApplication = 8,
  };
  static constexpr int kCodeSize = 32;
  static constexpr int kProxyReasonSize = 64;

  // `code` null is "GeneralError"; `detail` (may be null) is appended, else
  // the code's default text.
  HostedException(Kind kind, const char* code, const char* detail);
  // A failure caught from another layer: an http::HttpError gives the code
  // of its status, anything else "Network"; an io::ProxyError's reason is
  // kept.
  HostedException(Kind kind, const plat::Exception& cause, const char* detail);
  // A copy of `other`, or a plain error of `kind` when `other` has none.
  HostedException(Kind kind, const HostedException& other);

  Kind kind() const noexcept { return kind_; }
  const char* code() const noexcept { return code_; }
  const char* proxyReason() const noexcept { return proxyReason_; }
  // Replaces the reason text (cut to its field); an application-data
  // failure keeps the type name of the error it came from there.
  void setProxyReason(const char* reason);

  // "Configuration", "Bootstrap" ...; "Unknown" outside the kinds.
  static const char* kindText(Kind kind);
  // The code of an HTTP status: "HTTPNotFound" ..., "Network" for -1, else
  // "HTTP" and the status's reason phrase without spaces.
  static void statusCode(char (&out)[kCodeSize], int status);

 private:
  void begin(Kind kind);

  Kind kind_ = kNoError;
  char code_[kCodeSize];
  char proxyReason_[kProxyReasonSize];
};

// The default text of a shared code, or null.
const char* hostedErrorDefaultText(const char* code);

}  // namespace hosted
