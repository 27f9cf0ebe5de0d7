// The proxy settings held in the parameters ProxyServer, ProxyUserName,
// ProxyPassword (a secret, in the stored-password form) and ProxyType.
#pragma once

#include "kqcore/base/http/ProxyConfig.h"

namespace plat {
class BinaryParameter;
class Configuration;
class EnumParameter;
class StringParameter;
}  // namespace plat

namespace http {

class ProxyConfigParam : public ProxyConfig {
 public:
  static constexpr const char* kSystem = "<system>";

  // The four parameters are looked up in `config` (plat::Exception
  // "Parameter %s not found" when one is missing); setters write at
  // `priority`.
  ProxyConfigParam(int priority, plat::Configuration& config, int flag);

  void setFlag(int flag) override { flag_ = flag; }
  int flag() const override { return flag_; }
  plat::String server() const override;
  void setServer(const char* text) override;
  plat::String userName() const override;
  void setUserName(const char* text) override;
  plat::SecureString password() const override;
  void setPassword(const char* text) override;

 private:
  unsigned priority_;
  int flag_;
  plat::StringParameter* server_;
  plat::StringParameter* userName_;
  plat::BinaryParameter* password_;
  plat::EnumParameter* type_;
};

}  // namespace http
