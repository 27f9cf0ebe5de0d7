#include "libs/print/SModulePrint.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/print/AddRemPrinter.h"
#include "libs/print/CupsApi.h"
#include "libs/print/SFeaturePrinting.h"
#include "libs/score/SModuleMgr.h"

namespace print {

namespace {
plat::LogSrc moduleLog("SModulePrint");
}  // namespace

bool printingUsable() {
  return cupsBackendUsable() && cupsAvailable();
}

SModulePrint::SModulePrint(score::SModuleMgr* c, UsableCheck check)
    : score::SModule(c), core(c), usable(check) {
  ipc = core->getUiIpc();
  if (ipc) ipc->addReader("checkPrinterDriver", this);
  configChanged(core);
}

SModulePrint::~SModulePrint() {
  core->setExtension(&ext, false);
  // A connection that missed the removal (its peer already gone) would keep
  // managers that go with the printing manager.
  ext.removeAllConnections();
  ext.setConnectionManager(nullptr);
  connMgr.reset();
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool SModulePrint::ensureConnMgr() {
  if (!usable()) {
    moduleLog.info("Printing disabled - CUPS tvq printer driver not available.");
    return false;
  }
  if (connMgr) return true;
  connMgr = std::make_unique<SPrintConnMgr>(&ext, &allowChangeDefaultPrinterParam(), this);
  ext.setConnectionManager(connMgr.get());
  desktopUserChanged(core);
  if (ipc && ipc->isConnected()) uiConnected(true);
  // Virtual printers left behind by an earlier run.
  AddRemPrinter::instance().tidy();
  return true;
}

void SModulePrint::configChanged(score::SModuleMgr*) {
  bool offer = enableRemotePrintingParam() && ensureConnMgr();
  // Off: live connections lose the extension, the manager stays for later.
  core->setExtension(&ext, offer);
  if (!offer) ext.removeAllConnections();
}

void SModulePrint::desktopUserChanged(score::SModuleMgr*) {
  if (!connMgr) return;
  try {
    connMgr->setDesktopUser();
  } catch (plat::Exception& e) {
    moduleLog.error("Error setting desktop user: %s", e.str());
  }
}

void SModulePrint::uiConnected(bool connected) {
  if (connected && connMgr) connMgr->updateDefaultPrinter(nullptr);
}

void SModulePrint::setDefaultPrinter(const char* name) {
  if (!ipc || !ipc->isConnected()) return;
  moduleLog.info("set printer %s as default", name ? name : "(none)");
  try {
    rdr::FramedOutStream& os = ipc->writeMsg("defaultPrinter");
    os.writeString8(name ? name : "");
    os.endMsg(true);
  } catch (plat::Exception& e) {
    // The manager goes on; the next connect of the user interface repeats it.
    moduleLog.error("defaultPrinter: %s", e.str());
  }
}

bool SModulePrint::readMsg(const char*, rdr::InStream&, io::MsgIpc*) {
  // "checkPrinterDriver": the driver is checked on every configuration pass.
  return true;
}

}  // namespace print
