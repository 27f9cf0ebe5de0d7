// The one feature manager of the server program: the feature list, the
// security managers the security features register with, and the server
// cores, so that every feature makes and drops its module as cores come
// and go.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libs/score/FeatureManager.h"

namespace kqauth {
class SAuthFactoryMgr;
class SAuthProtoFactory;
}  // namespace kqauth
namespace rfb {
class SCipherFactoryMgr;
}
namespace rfbsec {
class SCipherFactoryMgr;
class SSecTypeFactoryMgr;
}  // namespace rfbsec

namespace score {

class SModuleMgr;

class SFeatureManager : public feature::FeatureManager {
 public:
  // A second manager is the fatal assertion "!singleton".
  SFeatureManager();
  // Features (and through them modules) go while the security managers
  // still exist.
  ~SFeatureManager() override;

  static SFeatureManager* instance();

  // The core joins (add) and leaves from its destructor (remove).
  void addCore(SModuleMgr* core, bool add);
  const std::vector<SModuleMgr*>& cores() const noexcept { return cores_; }

  rfbsec::SSecTypeFactoryMgr* getSecTypeMgr() const noexcept { return secTypeMgr_.get(); }
  rfb::SCipherFactoryMgr* getCipherMgr() const noexcept;
  kqauth::SAuthFactoryMgr* getAuthMgr() const noexcept { return authMgr_.get(); }
  kqauth::SAuthProtoFactory* getAuthProtoFactory() const noexcept { return authProto_.get(); }

  // Whether connections could be secured at all.
  bool hasSecurity() const;

  uint32_t getDisplayNumber() const noexcept { return displayNumber_; }
  uint32_t getSecondInstance() const noexcept { return secondInstance_; }

 protected:
  uint32_t displayNumber_ = 0;
  uint32_t secondInstance_ = 0;

 private:
  std::vector<SModuleMgr*> cores_;
  std::unique_ptr<rfbsec::SSecTypeFactoryMgr> secTypeMgr_;
  std::unique_ptr<rfbsec::SCipherFactoryMgr> cipherMgr_;
  std::unique_ptr<kqauth::SAuthFactoryMgr> authMgr_;
  std::unique_ptr<kqauth::SAuthProtoFactory> authProto_;
};

}  // namespace score
