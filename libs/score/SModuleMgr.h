// The server core as its modules and the feature manager see it. The core
// implements it; the operations that reach its channels, status databases,
// RFB server and agent manager join this interface with the core itself.
#pragma once

namespace score {

class SModule;

class SModuleMgr {
 public:
  virtual ~SModuleMgr() = default;

  // Keeps the core's module list in step with the features' lists; a walk
  // of the list survives modules added or removed from inside a hook.
  virtual void registerModule(SModule* module, bool add) = 0;
  // Every module's configChanged hook.
  virtual void configChanged() = 0;
  // Closes the user-interface channel without telling its callback (the
  // core is leaving).
  virtual void closeUiIpc() = 0;
};

}  // namespace score
