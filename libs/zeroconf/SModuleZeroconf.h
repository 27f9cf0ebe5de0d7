// The feature "Zeroconf": advertises the server on the local network by
// DNS-SD, one "_rfb._tcp" service for the TCP listener and one "_rfb._udp"
// for the UDP listener, under the computer's name on the listeners' RFB
// ports. It needs both listener features; the module of each core reports
// what is advertised, and why nothing is, in the core's status databases.
#pragma once

#include <memory>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/String.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/score/StatusDb.h"
#include "libs/smisc/ModuleStatus.h"
#include "libs/zeroconf/ZcRegHelper.h"

namespace plat {
class BoolParameter;
}
namespace smisc {
class SModuleIpListen;
class SModuleTcpListen;
class SModuleUdpListen;
}  // namespace smisc

namespace zeroconf {

// "ServiceDiscoveryEnabled".
plat::BoolParameter& serviceDiscoveryEnabledParam();

class SFeatureZeroconf : public score::SFeature,
                         public feature::Feature::Observer,
                         public plat::ParameterChangedCallback {
 public:
  SFeatureZeroconf(score::SFeatureManager* manager, score::SFeature* tcpListen,
                   score::SFeature* udpListen);
  ~SFeatureZeroconf() override;

  bool isEnabled() override;
  score::SModule* createModule(score::SModuleMgr* core) override;
  void featureChanged(feature::Feature* feature) override;
  void parameterChanged(plat::ConfigParameter* parameter, int priority) override;

 private:
  score::SFeature* tcp_;
  score::SFeature* udp_;
};

class SModuleZeroconf : public score::SModule, public ZcRegHelper::Callback {
 public:
  // DNS labels hold at most this many bytes.
  static constexpr int kMaxNameBytes = 63;

  // `ipListen` gives the listeners' RFB ports.
  SModuleZeroconf(score::SModuleMgr* core, smisc::SModuleIpListen* ipListen,
                  smisc::SModuleTcpListen* tcp, smisc::SModuleUdpListen* udp);
  ~SModuleZeroconf() override;

  void configChanged(score::SModuleMgr* core) override;
  void updateStatus(score::SModuleMgr* core) override;
  void statusChanged(ZcRegHelper* helper) override;
  bool isListeningExternally(ZcRegHelper* helper) override;

  const char* serviceName() const noexcept { return name_.c_str(); }
  ZcRegHelper& tcpHelper() const noexcept { return *tcpHelper_; }
  ZcRegHelper& udpHelper() const noexcept { return *udpHelper_; }

 private:
  void rebuildStatus();
  // The event for the helper's error; false when it has none.
  bool raiseEvent(const ZcRegHelper& helper);

  score::SModuleMgr* core_;
  smisc::SModuleIpListen* ipListen_;
  smisc::SModuleTcpListen* tcp_;
  smisc::SModuleUdpListen* udp_;
  smisc::ModuleStatus status_;
  std::unique_ptr<score::StatusDb::Owner> events_;
  plat::String name_;
  std::unique_ptr<ZcRegHelper> tcpHelper_;
  std::unique_ptr<ZcRegHelper> udpHelper_;
};

// The advertised name for the server mode: "host (product)" in service
// mode, "user on place (product)" otherwise (virtual mode: place is the
// host and display), cut to 63 bytes at a character boundary.
plat::String makeServiceName(int mode, const char* user, const char* host, const char* shortHost,
                             uint32_t display);

}  // namespace zeroconf
