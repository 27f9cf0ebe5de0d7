// Why a proxy (SOCKS5 or HTTP CONNECT) refused or failed a connection.
#pragma once

#include <optional>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace io {

class ProxyError : public plat::Exception {
 public:
  // The reason names the connectors pass.
  static constexpr const char* kBadConnection = "BadConnection";
  static constexpr const char* kConnectionError = "ConnectionError";
  static constexpr const char* kBadProtocol = "BadProtocol";
  static constexpr const char* kAuthenticationUnsupported = "AuthenticationUnsupported";
  static constexpr const char* kAuthenticationRequired = "AuthenticationRequired";
  static constexpr const char* kAuthenticationFailed = "AuthenticationFailed";
  static constexpr const char* kConnectFailed = "ConnectFailed";
  static constexpr const char* kConnectDenied = "ConnectDenied";

  static constexpr int kReasonSize = 33;  // 32 bytes and the NUL

  // Type "ProxyError", text "Proxy error via %s: %s (%s)" with the proxy, the
  // description and the reason. Without a description, a known reason name
  // stands for itself and anything else gives "invalid". `cause` (may be
  // null) is kept as a copy of its text and type.
  ProxyError(const char* reason, const char* proxy, const char* description,
             const plat::Exception* cause = nullptr);
  ProxyError(const ProxyError& other) = default;
  ProxyError& operator=(const ProxyError& other) = default;

  const char* reason() const noexcept { return reason_; }
  const char* proxy() const noexcept { return proxy_.c_str(); }
  // The underlying failure, or null.
  const plat::Exception* cause() const noexcept { return cause_ ? &*cause_ : nullptr; }

  // One of the eight reason names.
  static bool isReasonName(const char* reason);

 private:
  char reason_[kReasonSize];
  plat::String proxy_;
  std::optional<plat::Exception> cause_;
};

}  // namespace io
