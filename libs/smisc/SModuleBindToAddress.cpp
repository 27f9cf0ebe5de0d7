/*
 * Controls whether a core's IP listen module takes its addresses from IpListenAddresses, by
 * handing it a pointer to that parameter or null. The pointer is set by bindListenAddresses or by
 * the module's constructor, and cleared by the module's destructor. InTransports is an alias of
 * the same parameter, whose words are turned into wildcard addresses on the way.
 */
#include "libs/smisc/SModuleBindToAddress.h"

#include <strings.h>

#include <string>

#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/score/FeatureManager.h"
#include "libs/smisc/IpListenParams.h"

namespace smisc {

namespace {

class InTransportsAlias : public plat::ParameterAlias {
 public:
  InTransportsAlias() : plat::ParameterAlias("InTransports", &ipListenAddressesParam()) {}
  bool expand(const char* aliasName, const char* value, plat::ParamValueMap& out) override {
    // Null is refused here because inTransportsAddresses would turn it into an empty list.
    if (!value) return false;
    return plat::ParameterAlias::expand(aliasName, inTransportsAddresses(value).c_str(), out);
  }
};

}  // namespace

plat::String inTransportsAddresses(const char* value) {
  std::string in = value ? value : "", out;
  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find(',', start);
    if (end == std::string::npos) end = in.size();
    std::string token = in.substr(start, end - start);
    size_t a = token.find_first_not_of(" \t\r\n"), b = token.find_last_not_of(" \t\r\n");
    // A token of blanks alone has no first character, and substr would throw on npos.
    token = a == std::string::npos ? "" : token.substr(a, b - a + 1);
    const char* address = !strcasecmp(token.c_str(), "IPv4")   ? "0.0.0.0"
                          : !strcasecmp(token.c_str(), "IPv6") ? "[::]"
                                                               : nullptr;
    if (address) {
      if (!out.empty()) out += ',';
      out += address;
    }
    start = end + 1;
  }
  return plat::String(out.c_str());
}

void bindListenAddresses(feature::FeatureManager* manager, SModuleIpListen* ipListen) {
  // A missing feature counts as disabled, and a parameter that the listen module already has is
  // left in place.
  feature::Feature* bind = manager ? manager->findFeature("BindToAddress") : nullptr;
  if (bind && bind->isEnabled() && !ipListen->listenAddressesParam())
    ipListen->setListenAddressesParam(&ipListenAddressesParam());
}

FeatureBindToAddress::FeatureBindToAddress(score::SFeatureManager* manager,
                                           FeatureIpListen* ipListen)
    : FeatureIpListenFollower("BindToAddress", nullptr, manager, ipListen) {
  // Being static, the alias is made once, with the first feature, and lasts until the process
  // ends.
  static InTransportsAlias inTransports;
}

score::SModule* FeatureBindToAddress::makeModule(score::SModuleMgr* core,
                                                 SModuleIpListen* ipListen) {
  return new SModuleBindToAddress(core, ipListenFeature(), ipListen);
}

SModuleBindToAddress::SModuleBindToAddress(score::SModuleMgr* core, FeatureIpListen* feature,
                                           SModuleIpListen* ipListen)
    : score::SModule(core), feature_(feature), ipListen_(ipListen) {
  ipListen_->setListenAddressesParam(&ipListenAddressesParam());
}

SModuleBindToAddress::~SModuleBindToAddress() {
  // ipListen_ may already be dangling, so it is only compared with the core's current listen
  // module and is used only if the two match.
  if (feature_->findModule(getCore()) == ipListen_) ipListen_->setListenAddressesParam(nullptr);
}

}  // namespace smisc
