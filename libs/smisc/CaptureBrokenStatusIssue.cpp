/*
 * Listens on the agent's message channel and keeps the capture warning in step with the latest
 * report. The status owner held by the object carries the warning from one message to the next.
 */
#include "libs/smisc/CaptureBrokenStatusIssue.h"

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/UiComms.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

CaptureBrokenStatusIssue::CaptureBrokenStatusIssue(io::MsgIpc* agent, score::SModuleMgr* core)
    : core_(core), owner_(core->getEventDb()) {
  registerTranslations();
  ipc = agent;
  if (agent) agent->addReader("captureBroken", this);
}

CaptureBrokenStatusIssue::~CaptureBrokenStatusIssue() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool CaptureBrokenStatusIssue::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  uint8_t broken = in.readU8();
  // Cleared whatever the new value is, so a repeated report replaces the warning instead of adding
  // a second one.
  owner_.clear();
  if (!broken) return true;
  score::UiComms* ui = core_->getUiComms();
  // Has to come before the lookups below, so that they use the user interface's locale.
  loc::LocaleSetter locale(ui ? ui->getUiLocale() : nullptr);
  score::StatusEvent event("CaptureBroken", score::StatusEvent::kWarning,
                           LOC_TRANSLATE("smisc_capturebroken_title"),
                           LOC_TRANSLATE("smisc_capturebroken_desc_tx"),
                           LOC_TRANSLATE("smisc_capturebroken_sol_tx"), 3, "expert/CaptureMethod");
  score::makeStatusEvent(owner_, event);
  return true;
}

}  // namespace smisc
