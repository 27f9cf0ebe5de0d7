// The proxy settings as the rest of the system reads and changes them, and
// the one process-wide configuration that the proxy feature installs.
#pragma once

#include "kqcore/base/plat/String.h"

namespace http {

class ProxyConfig {
 public:
  ProxyConfig() = default;
  ProxyConfig(const ProxyConfig&) = delete;
  ProxyConfig& operator=(const ProxyConfig&) = delete;
  virtual ~ProxyConfig() = default;

  // A stored flag that travels with the settings; no proxy choice reads it.
  virtual void setFlag(int flag) = 0;
  virtual int flag() const = 0;
  // "<system>", empty (no proxy) or a proxy URL.
  virtual plat::String server() const = 0;
  virtual void setServer(const char* text) = 0;
  virtual plat::String userName() const = 0;
  virtual void setUserName(const char* text) = 0;
  // Null when none is stored (or the stored form is unusable).
  virtual plat::SecureString password() const = 0;
  virtual void setPassword(const char* text) = 0;

  // The process-wide configuration; null until installed.
  static ProxyConfig*& current();
};

}  // namespace http
