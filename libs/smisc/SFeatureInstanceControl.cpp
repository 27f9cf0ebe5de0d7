/*
 * Looks for a running server once the command line has been read, and ends this process if one
 * answers. processArg only records -newinstance, so it has to run before afterCommandLine, which
 * acts on it. Constructing the client helper is itself the probe: an exception means that start-up
 * goes on.
 */
#include "libs/smisc/SFeatureInstanceControl.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kqcore/base/loc/LocaleText.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/CtrlCommsClientHelper.h"
#include "libs/smisc/FeatureShowStatus.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

[[maybe_unused]] const int registered = registerTranslations();

bool newInstance = false;

}  // namespace

SFeatureInstanceControl::SFeatureInstanceControl(score::SFeatureManager* manager)
    : score::SFeature("InstanceControl", manager) {}

bool SFeatureInstanceControl::processArg(char*** cursor) {
  // Case is ignored, and the cursor stays where it is because the option takes no value.
  if (strcasecmp(**cursor, "-newinstance") != 0) return false;
  newInstance = true;
  return true;
}

void SFeatureInstanceControl::afterCommandLine() {
  if (newInstance || score::serverMode() != score::kModeUser) return;
  std::unique_ptr<CtrlCommsClientHelper> running;
  try {
    running = std::make_unique<CtrlCommsClientHelper>(
        CtrlCommsClientHelper::defaultSocketPath().c_str(), geteuid());
  } catch (plat::Exception&) {
    // Nobody (or nobody we trust) answers: this is the first server.
    return;
  }
  try {
    // The dialog is a courtesy: if it fails, the message is still printed and the process still
    // exits.
    if (showStatusAtStart()) running->showStatusDialog();
  } catch (plat::Exception&) {
  }
  // std::exit does not destroy local objects, so the helper is released by hand before it.
  running.reset();
  std::printf("%s\n",
              loc::wrapText(LOC_TRANSLATE("smisc_instancecontrol_existing_found"), 80, 0).c_str());
  std::fflush(stdout);
  std::exit(kExistingServerExitCode);
}

void SFeatureInstanceControl::printOptionUsage(FILE* out, bool /*all*/) {
  if (score::serverMode() == score::kModeVirtual) return;
  printUsageLine(out, "  -newinstance", LOC_TRANSLATE("smisc_instancecontrol_usage"));
}

}  // namespace smisc
