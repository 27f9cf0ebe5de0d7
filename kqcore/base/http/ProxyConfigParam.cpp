#include "kqcore/base/http/ProxyConfigParam.h"

#include "kqcore/base/http/HttpMessages.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace http {

namespace {

[[maybe_unused]] const int registered = registerHttpMessages();

const char* const kTypes[] = {"", "httpconnect", "socks", nullptr};

plat::StringParameter serverParam("ProxyServer",
                                  plat::LocDesc("http_proxyconfigparam_param_proxyserver_unix"),
                                  ProxyConfigParam::kSystem);
// "http://user:password@host:port" is a valid value: the password stays out
// of log lines, the dump and listings.
[[maybe_unused]] const bool serverUserInfoHidden = (serverParam.setUserInfoSecret(true), true);
plat::StringParameter userNameParam("ProxyUserName",
                                    plat::LocDesc("http_proxyconfigparam_param_proxyusername"), "");
// A secret: never shown in log lines, the dump or the help.
plat::BinaryParameter passwordParam("ProxyPassword",
                                    plat::LocDesc("http_proxyconfigparam_param_proxypassword"), 0,
                                    nullptr, false, nullptr, "secret");
plat::EnumParameter typeParam("ProxyType",
                              "Whether the proxy server is an HTTP (httpconnect) or a SOCKS5 "
                              "(socks) proxy server. Deprecated; specify the scheme using "
                              "ProxyServer instead.",
                              "", kTypes, true);

}  // namespace

ProxyConfig*& ProxyConfig::current() {
  static ProxyConfig* config = nullptr;
  return config;
}

ProxyConfigParam::ProxyConfigParam(int priority, plat::Configuration& config, int flag)
    : priority_(unsigned(priority)),
      flag_(flag),
      server_(config.getStringParam("ProxyServer")),
      userName_(config.getStringParam("ProxyUserName")),
      password_(config.getBinaryParam("ProxyPassword")),
      type_(config.getEnumParam("ProxyType")) {}

plat::String ProxyConfigParam::server() const {
  plat::String value(server_->c_str());
  if (value == plat::String("_env_")) value = plat::String(kSystem);
  int type = type_->getValue();
  if (type == 0) return value;
  io::EndpointUri uri;
  uri.parse(value);
  return plat::String::format("%s://%s", type == 1 ? "http" : "socks", uri.host.c_str());
}

void ProxyConfigParam::setServer(const char* text) {
  server_->setParam(text ? text : "", int(priority_));
  for (auto& v : type_->getValues())
    if (v.first != plat::kPriorityDefault) type_->unsetParam(v.first, true);
}

plat::String ProxyConfigParam::userName() const {
  return plat::String(userName_->c_str());
}

void ProxyConfigParam::setUserName(const char* text) {
  userName_->setParam(text ? text : "", int(priority_));
}

plat::SecureString ProxyConfigParam::password() const {
  plat::MBuf<unsigned char> stored;
  stored.setWipe(true);
  password_->getBinary(stored);
  if (stored.empty()) return plat::SecureString();
  try {
    return plat::deobfuscatePassword(stored);
  } catch (plat::Exception&) {
    return plat::SecureString();
  }
}

void ProxyConfigParam::setPassword(const char* text) {
  if (!text || !*text) {
    for (auto& v : password_->getValues())
      if (v.first != plat::kPriorityDefault) password_->unsetParam(v.first, true);
    return;
  }
  plat::MBuf<unsigned char> stored;
  stored.setWipe(true);
  plat::obfuscatePassword(stored, text);
  password_->setValue(stored.length(), stored.data(), int(priority_));
}

}  // namespace http
