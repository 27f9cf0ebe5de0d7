// The file-transfer module of one server core: the server is a relay
// between the viewers (ft::SExtension, permission "t") and the desktop
// user's file-transfer window (ft::ProxyExtension), which announces its
// endpoint over the user-interface channel "Ui".
//
// "Ui" messages: "FileTransferUi" (to the user interface: u8 enabled, u8 a
// viewer is authenticated), "ftEndpoint" (from it: short string endpoint, 8
// bytes echoed as the first bytes on the new connection) and
// "ftShareTarget" (from it: short strings peer and local endpoint of the one
// viewer connection that the window's next shares go to; both empty: all).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "libs/ft/ProxyConnectionManager.h"
#include "libs/ft/ProxyExtension.h"
#include "libs/ft/RelaySExtension.h"
#include "libs/score/SModule.h"

namespace ft {

class WindowConnect;

class SModuleFt : public score::SModule,
                  private proxy::ConnectionManager,
                  private io::MsgIpc::Reader {
 public:
  explicit SModuleFt(score::SModuleMgr* core);
  ~SModuleFt() override;

  void updateStatus(score::SModuleMgr* core) override;
  void clientsActive(bool active, score::SModuleMgr* core) override;

  // `ShareFiles` on: viewers get the extension; off: they lose it and the
  // window connections close. Either way the user interface is told.
  void setEnabled(bool enabled);

  SExtension& viewerExtension() noexcept { return viewers; }
  ProxyExtension& windowExtension() noexcept { return window; }

 private:
  friend class WindowConnect;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  // Only a numeric loopback endpoint: the window is a local program.
  void connectWindow(const char* endpoint, const uint8_t* echo);
  void windowConnected(WindowConnect* attempt, io::Io* io);
  void windowConnectFailed(WindowConnect* attempt, const plat::Exception& e);
  // Attempts that have reported, deleted outside their own callbacks.
  void reapAttempts();

  score::SModuleMgr* core;
  RelaySExtension viewers;
  ProxyExtension window;
  std::vector<std::unique_ptr<WindowConnect>> attempts;
};

}  // namespace ft
