// The feature "Proxy": owns the process-wide proxy configuration for as long
// as the feature object exists (enabled or not), and shows the configured
// proxy in each core's status.
#pragma once

#include "kqcore/base/http/ProxyConfigParam.h"
#include "libs/score/SFeature.h"

namespace smisc {

class FeatureProxy : public score::SFeature {
 public:
  explicit FeatureProxy(score::SFeatureManager* manager);
  ~FeatureProxy() override;

  score::SModule* createModule(score::SModuleMgr* core) override;
  http::ProxyConfigParam& config() noexcept { return config_; }

 private:
  http::ProxyConfigParam config_;
};

// "Proxy: " and "None", "System" or the server text.
plat::String proxyStatusText(const plat::String& server);

}  // namespace smisc
