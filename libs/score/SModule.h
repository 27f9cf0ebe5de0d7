// The working part of a feature inside one server core. The core calls the
// hooks; every default does nothing. A module never deletes itself: its
// feature does, when the feature is disabled or the core leaves.
#pragma once

#include <map>
#include <string>

#include "kqcore/base/plat/NonCopyable.h"

namespace kqauth {
class Permissions;
}
namespace svr {
class SConn;
}

namespace score {

class SModuleMgr;

class SModule : private plat::NonCopyable {
 public:
  using Attributes = std::map<std::string, std::string>;

  explicit SModule(SModuleMgr* core) : core_(core) {}
  virtual ~SModule() = default;

  virtual void configChanged(SModuleMgr*) {}
  // Modules publish their status nodes and events here.
  virtual void updateStatus(SModuleMgr*) {}
  virtual void clientsActive(bool, SModuleMgr*) {}
  virtual void desktopUserChanged(SModuleMgr*) {}
  virtual void desktopLockChanged(bool) {}
  virtual void reload() {}
  virtual void uiConnected(bool) {}
  // True: this module has shown the status itself.
  virtual bool showStatus() { return false; }
  virtual void uiActivated() {}
  virtual void uiLocaleChanged() {}
  virtual void pixelBufferChanged() {}
  virtual void permissionsChanged(svr::SConn*, const kqauth::Permissions&) {}
  // A module adds its attributes to the map.
  virtual void queryStatus(const char*, Attributes&) {}

  SModuleMgr* getCore() const noexcept { return core_; }

 private:
  SModuleMgr* const core_;
};

}  // namespace score
