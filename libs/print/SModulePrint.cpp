/*
 * Decides whether viewers are offered printing, and keeps the printing manager and the status
 * event in step with that. configChanged() is the centre: it runs at the end of construction and
 * on configuration changes, asks ensureConnMgr() for a manager, and offers or withdraws the
 * extension. The manager is made at most once, by the first call that finds printing usable, and
 * then stays until destruction. It passes the default printer back through setDefaultPrinter(),
 * which sends it to the user interface.
 */
#include "libs/print/SModulePrint.h"

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/print/AddRemPrinter.h"
#include "libs/print/CupsApi.h"
#include "libs/print/PrintMessages.h"
#include "libs/print/SFeaturePrinting.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/UiComms.h"

namespace print {

namespace {
plat::LogSrc moduleLog("SModulePrint");
}  // namespace

PrintingProblem printingProblem() {
  // Asked first, so when both are missing the answer is kNoBackend, the one problem that also
  // raises a status event.
  if (!cupsBackendUsable()) return PrintingProblem::kNoBackend;
  return cupsAvailable() ? PrintingProblem::kNone : PrintingProblem::kNoCups;
}

SModulePrint::SModulePrint(score::SModuleMgr* c, UsableCheck check)
    : score::SModule(c), core(c), usable(check) {
  registerPrintTranslations();
  if (score::StatusDb* db = core->getEventDb())
    events = std::make_unique<score::StatusDb::Owner>(db);
  ipc = core->getUiIpc();
  if (ipc) ipc->addReader("checkPrinterDriver", this);
  // Comes last because it may already report through events and send through ipc.
  configChanged(core);
}

SModulePrint::~SModulePrint() {
  core->setExtension(&ext, false);
  // A connection that missed the removal (its peer already gone) would keep
  // managers that go with the printing manager.
  ext.removeAllConnections();
  // The extension holds a plain pointer to the manager, so it is cleared before the manager is
  // destroyed.
  ext.setConnectionManager(nullptr);
  connMgr.reset();
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void SModulePrint::report(PrintingProblem problem) {
  // Repeated passes with the same problem stop here; otherwise each would clear the event and
  // raise it again. A change from kNoBackend to kNoCups clears the event and only logs.
  if (problem == reported) return;
  reported = problem;
  if (events) events->clear();
  switch (problem) {
    case PrintingProblem::kNone:
      return;
    case PrintingProblem::kNoCups:
      moduleLog.info("Printing disabled - CUPS tvq printer driver not available.");
      return;
    case PrintingProblem::kNoBackend:
      break;
  }
  const char* path = cupsBackendPathParam().c_str();
  moduleLog.info(
      "Printing disabled - CUPS tvq printer driver not available: the backend program "
      "ktvqprintbackend is not installed as %s (root's, executable by root alone)",
      path);
  if (!events) return;
  score::UiComms* ui = core->getUiComms();
  // Must be set before the texts below are translated; they are put into the event as finished
  // strings.
  loc::LocaleSetter locale(ui ? ui->getUiLocale() : nullptr);
  plat::String description = plat::String::format(
      "%s\n\n%s", LOC_TRANSLATE("print_printerdriver_event_nobackend_desc"), path);
  score::StatusEvent event("PrintBackendMissing", score::StatusEvent::kWarning,
                           LOC_TRANSLATE("print_printerdriver_event_unavailable_title"),
                           description, LOC_TRANSLATE("print_printerdriver_event_nobackend_sol"));
  try {
    score::makeStatusEvent(*events, event);
  } catch (const plat::Exception& e) {
    moduleLog.error("PrintBackendMissing: %s", e.str());
  }
}

bool SModulePrint::ensureConnMgr() {
  PrintingProblem problem = usable();
  report(problem);
  // Checked even when a manager exists: if the backend disappears later, the extension is
  // withdrawn while connMgr stays.
  if (problem != PrintingProblem::kNone) return false;
  if (connMgr) return true;
  connMgr = std::make_unique<SPrintConnMgr>(&ext, &allowChangeDefaultPrinterParam(), this);
  ext.setConnectionManager(connMgr.get());
  // This call and uiConnected() do nothing while connMgr is null, so they follow its creation and
  // make up for a user or connection that came earlier.
  desktopUserChanged(core);
  if (ipc && ipc->isConnected()) uiConnected(true);
  // Virtual printers left behind by an earlier run.
  AddRemPrinter::instance().tidy();
  return true;
}

void SModulePrint::configChanged(score::SModuleMgr*) {
  // Switched off, a missing backend is nobody's concern.
  if (!enableRemotePrintingParam()) report(PrintingProblem::kNone);
  // While the parameter is off, ensureConnMgr() is not called, so no check runs and no manager is
  // made.
  bool offer = enableRemotePrintingParam() && ensureConnMgr();
  // Off: live connections lose the extension, the manager stays for later.
  core->setExtension(&ext, offer);
  if (!offer) ext.removeAllConnections();
}

void SModulePrint::desktopUserChanged(score::SModuleMgr*) {
  // A change that comes too early is not lost, since ensureConnMgr() calls this again once the
  // manager exists.
  if (!connMgr) return;
  try {
    connMgr->setDesktopUser();
  } catch (plat::Exception& e) {
    moduleLog.error("Error setting desktop user: %s", e.str());
  }
}

void SModulePrint::uiConnected(bool connected) {
  // Nothing is sent while the interface is away, so a new connection has to be told the default
  // printer afresh.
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
