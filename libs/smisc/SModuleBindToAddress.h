// The feature "BindToAddress": while it (and "IpListen") is enabled, the
// listeners bind to the addresses of `IpListenAddresses` rather than to all
// addresses. Also the older setting `InTransports` ("IPv4", "IPv6").
#pragma once

#include "libs/score/SModule.h"
#include "libs/smisc/SModuleIpListen.h"

namespace smisc {

class FeatureBindToAddress : public FeatureIpListenFollower {
 public:
  FeatureBindToAddress(score::SFeatureManager* manager, FeatureIpListen* ipListen);

 protected:
  score::SModule* makeModule(score::SModuleMgr* core, SModuleIpListen* ipListen) override;
};

class SModuleBindToAddress : public score::SModule {
 public:
  // Hands the IP listen module `IpListenAddresses`; the destructor takes it
  // back unless that module went first (the core leaving).
  SModuleBindToAddress(score::SModuleMgr* core, FeatureIpListen* feature,
                       SModuleIpListen* ipListen);
  ~SModuleBindToAddress() override;

 private:
  FeatureIpListen* feature_;
  SModuleIpListen* ipListen_;
};

// Called as a listener module is made: while "BindToAddress" is enabled the
// listeners bind to `IpListenAddresses` from their first listen on, not only
// once its module (made after theirs) is there.
void bindListenAddresses(feature::FeatureManager* manager, SModuleIpListen* ipListen);

// The `IpListenAddresses` text of an `InTransports` value: "IPv4" gives
// "0.0.0.0", "IPv6" gives "[::]" (ignoring case and blanks, in the order
// given); other words are dropped.
plat::String inTransportsAddresses(const char* value);

}  // namespace smisc
