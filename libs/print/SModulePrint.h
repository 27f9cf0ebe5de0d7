// The print module of one server core: offers the extension "Printing" to
// the viewers while `EnableRemotePrinting` is on and printing can work here
// (without the backend program printing alone is off: status event
// "PrintBackendMissing"),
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
#include "libs/score/StatusDb.h"

namespace print {

// What keeps printing from working here, if anything.
enum class PrintingProblem { kNone, kNoBackend, kNoCups };
// The CUPS backend program must be usable and the CUPS library bound.
PrintingProblem printingProblem();

class SModulePrint : public score::SModule,
                     private io::MsgIpc::Reader,
                     public UserSettingsCallback {
 public:
  using UsableCheck = PrintingProblem (*)();
  // `usable` decides whether printing can work; tests pass their own.
  explicit SModulePrint(score::SModuleMgr* core, UsableCheck usable = &printingProblem);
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
  // Says once, in the log and (a missing backend) as a status event, what
  // turned printing off; kNone takes the event back.
  void report(PrintingProblem problem);

  score::SModuleMgr* core;
  UsableCheck usable;
  PrintingProblem reported = PrintingProblem::kNone;
  // Null when the core has no event database.
  std::unique_ptr<score::StatusDb::Owner> events;
  SPrintExtension ext;
  std::unique_ptr<SPrintConnMgr> connMgr;
};

}  // namespace print
