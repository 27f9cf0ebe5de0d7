/*
 * Turns requests to show the status into calls on the core once a user interface is there to
 * receive them. The command line and the control channel merely set pending flags; uiConnected
 * does the showing, and readMsg calls it directly when the interface is already attached. The
 * command-line flag is shared by the process and copied when a module is built, so arguments have
 * to be processed before that.
 */
#include "libs/smisc/FeatureShowStatus.h"

#include <strings.h>

#include <cstring>

#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/loc/Localize.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/UiComms.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

[[maybe_unused]] const int registered = registerTranslations();

bool atStart = false;

}  // namespace

bool showStatusAtStart() {
  return atStart;
}

FeatureShowStatus::FeatureShowStatus(score::SFeatureManager* manager)
    : score::SFeature("ShowStatus", manager) {}

bool FeatureShowStatus::processArg(char*** cursor) {
  if (strcasecmp(**cursor, "-showstatus") != 0) return false;
  atStart = true;
  return true;
}

void FeatureShowStatus::printOptionUsage(FILE* out, bool /*all*/) {
  printUsageLine(out, "  -showstatus", LOC_TRANSLATE("smisc_showstatus_usage"));
}

score::SModule* FeatureShowStatus::createModule(score::SModuleMgr* core) {
  return new SModuleShowStatus(core);
}

SModuleShowStatus::SModuleShowStatus(score::SModuleMgr* core)
    : score::SModule(core), statusPending_(atStart) {
  if (io::CtrlComms* ctrl = core->getCtrlComms()) {
    ctrl->addReader("showStatus", this);
    ctrl->addReader("showStatusDialog", this);
  }
}

SModuleShowStatus::~SModuleShowStatus() {
  // The hub was given this object's address in the constructor, so the reader has to be taken out
  // before the object goes.
  if (io::CtrlComms* ctrl = getCore()->getCtrlComms()) ctrl->removeReader(this);
  ipc = nullptr;
}

bool SModuleShowStatus::readMsg(const char* name, rdr::InStream&, io::MsgIpc*) {
  if (!std::strcmp(name, "showStatus"))
    statusPending_ = true;
  else if (!std::strcmp(name, "showStatusDialog"))
    dialogPending_ = true;
  io::MsgIpc* ui = getCore()->getUiIpc();
  if (ui && ui->isConnected()) uiConnected(true);
  return true;
}

void SModuleShowStatus::uiConnected(bool connected) {
  if (!connected) return;
  // Flags are copied and cleared before anything is shown. Repeated requests thus collapse into
  // one showing, and one that arrives during the calls below stays pending instead of being wiped.
  bool status = statusPending_, dialog = dialogPending_;
  statusPending_ = dialogPending_ = false;
  if (status) getCore()->showStatus();
  if (dialog)
    if (score::UiComms* ui = getCore()->getUiComms()) ui->showStatus();
}

}  // namespace smisc
