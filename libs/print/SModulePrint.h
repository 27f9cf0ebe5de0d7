// The print module of one server core: offers the extension "Printing" to
// the viewers while `EnableRemotePrinting` is on and printing can work here,
// owns the printing manager, and tells the user interface which printer
// should be the desktop user's default.
//
// "Ui" messages: "defaultPrinter" (to the user interface: U8-length string,
// the queue name, empty for none) and "checkPrinterDriver" (from it: any
// body, ignored).
#pragma once

#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "libs/print/SPrintConnMgr.h"
#include "libs/print/SPrintExtension.h"
#include "libs/print/UserSettingsCallback.h"
#include "libs/score/SModule.h"

namespace print {

// The CUPS backend program is usable and the CUPS library can be bound.
bool printingUsable();

class SModulePrint : public score::SModule,
                     private io::MsgIpc::Reader,
                     public UserSettingsCallback {
 public:
  using UsableCheck = bool (*)();
  // `usable` decides whether printing can work; tests pass their own.
  explicit SModulePrint(score::SModuleMgr* core, UsableCheck usable = &printingUsable);
  ~SModulePrint() override;

  void configChanged(score::SModuleMgr* core) override;
  void desktopUserChanged(score::SModuleMgr* core) override;
  void uiConnected(bool connected) override;

  // Makes the printing manager once printing can work; false when it cannot.
  bool ensureConnMgr();

  SPrintExtension& extension() noexcept { return ext; }
  // Null until printing could work.
  SPrintConnMgr* connectionManager() const noexcept { return connMgr.get(); }

  // Tells the user interface; nothing is sent while it is not connected.
  void setDefaultPrinter(const char* name) override;

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  score::SModuleMgr* core;
  UsableCheck usable;
  SPrintExtension ext;
  std::unique_ptr<SPrintConnMgr> connMgr;
};

}  // namespace print
