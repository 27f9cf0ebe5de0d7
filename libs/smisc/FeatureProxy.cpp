/*
 * Publishes one proxy configuration for the whole process and gives each core a module that shows
 * its server in the status tree. The modules hold a plain pointer to the feature's configuration,
 * so they must not outlive the feature.
 */
#include "libs/smisc/FeatureProxy.h"

#include <cstring>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/UriLogForm.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusDb.h"

namespace smisc {

namespace {

class SModuleProxy : public score::SModule {
 public:
  SModuleProxy(score::SModuleMgr* core, http::ProxyConfig* config)
      : score::SModule(core), info_(core->getInfoDb()), config_(config) {}

  void updateStatus(score::SModuleMgr*) override {
    // The old node is removed first, so repeated updates replace the line instead of adding
    // another.
    info_.removeNode("Dgn/Server/Proxy");
    // Left out while the core-status module has not made the parent.
    if (!info_.getDb()->findNode("Dgn/Server")) return;
    score::StatusDb::Added added = info_.addNode("Dgn/Server/Proxy", 11, true);
    added.node->setText(proxyStatusText(config_->server()).c_str());
    added.publish();
  }

 private:
  score::StatusDb::Owner info_;
  http::ProxyConfig* config_;
};

}  // namespace

plat::String proxyStatusText(const plat::String& server) {
  // The address may carry the proxy's password.
  plat::String masked = plat::maskUserInfo(server.c_str());
  const char* shown = masked.c_str();
  // An empty server gives "Proxy: None", "<system>" gives "Proxy: System", and other text appears
  // in its masked form.
  if (!*shown)
    shown = "None";
  else if (strcmp(shown, "<system>") == 0)
    shown = "System";
  return plat::String::format("Proxy: %s", shown);
}

FeatureProxy::FeatureProxy(score::SFeatureManager* manager)
    : score::SFeature("Proxy", manager), config_(0, plat::Configuration::global(), 0) {
  http::ProxyConfig::current() = &config_;
}

FeatureProxy::~FeatureProxy() {
  // Cleared only while it still points here, so a configuration installed later by another object
  // is left in place.
  if (http::ProxyConfig::current() == &config_) http::ProxyConfig::current() = nullptr;
}

score::SModule* FeatureProxy::createModule(score::SModuleMgr* core) {
  return new SModuleProxy(core, &config_);
}

}  // namespace smisc
