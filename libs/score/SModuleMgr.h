// The server core as its modules and the feature manager see it. The core
// implements it; the operations that reach its channels, status databases,
// RFB server and agent manager join this interface with the core itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace io {
class CtrlComms;
class IoAcceptor;
class MsgIpc;
}  // namespace io
namespace rfb {
class ConnClose;
class SExtension;
}  // namespace rfb
namespace svr {
class AgentMgr;
class SServerRfb;
}  // namespace svr

namespace score {

class SModule;
class StatusDb;
class StatusEventDb;
class UiComms;
class UserHelper;

class SModuleMgr {
 public:
  using Attributes = std::map<std::string, std::string>;

  virtual ~SModuleMgr() = default;

  // Keeps the core's module list in step with the features' lists; a walk
  // of the list survives modules added or removed from inside a hook.
  virtual void registerModule(SModule* module, bool add) = 0;
  // Renames the desktop from `Desktop`, then every module's configChanged
  // hook, then updateStatus.
  virtual void configChanged() = 0;
  // Every module publishes its status, with notifications held meanwhile.
  virtual void updateStatus() = 0;
  // The first module that shows the status itself, else the user interface.
  virtual void showStatus() = 0;
  virtual void uiConnected(bool connected) = 0;
  // Attached to every new connection while enabled.
  virtual void setExtension(rfb::SExtension* ext, bool enable) = 0;
  // Ends the main loop; the connections are closed later with `reason`
  // (null: the "stopped" reason).
  virtual void quit(const rfb::ConnClose* reason) = 0;
  virtual void desktopUserChanged() = 0;
  virtual void desktopLockChanged(bool locked) = 0;
  virtual void reload() = 0;
  // The connection with both endpoints, or every one when either is empty.
  virtual void disconnectClients(const char* peerEndpoint, const char* localEndpoint) = 0;

  virtual UiComms* getUiComms() = 0;
  virtual io::MsgIpc* getUiIpc() = 0;
  // Null until the desktop link exists.
  virtual io::MsgIpc* getAgentIpc() = 0;
  virtual UserHelper* getUserHelper() = 0;
  // Null: the control channel is not built yet.
  virtual io::CtrlComms* getCtrlComms() = 0;
  // Where listeners hand every accepted transport.
  virtual io::IoAcceptor* getConnAcceptor() = 0;
  virtual StatusDb* getInfoDb() = 0;
  virtual StatusDb* getEventDb() = 0;
  virtual StatusEventDb* getStatusEventDb() = 0;
  virtual bool hasAuthenticatedClients() = 0;
  virtual uint32_t getDisplayNumber() = 0;
  virtual uint32_t getInstanceNumber() = 0;
  virtual bool isEmbedded() = 0;
  virtual svr::SServerRfb* getServer() = 0;
  virtual svr::AgentMgr* getAgentMgr() = 0;
  virtual void queryStatus(const char* query, Attributes& attributes) = 0;

  // Closes the user-interface channel without telling its callback (the
  // core is leaving).
  virtual void closeUiIpc() = 0;
};

}  // namespace score
