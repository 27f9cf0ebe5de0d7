/*
 * Ends a service-mode start with a command-line error, once the arguments have been handled,
 * unless the process runs as root.
 */
#include "libs/smisc/FeatureServiceMode.h"

#include <unistd.h>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

[[maybe_unused]] const int registered = registerTranslations();

}  // namespace

FeatureServiceMode::FeatureServiceMode(score::SFeatureManager* manager)
    : score::SFeature("ServiceMode", manager) {}

void FeatureServiceMode::afterCommandLine() {
  // Both ids must be 0: a set-uid program started by an ordinary user has effective id 0 but a
  // nonzero real id, and is refused.
  if (score::serverMode() != score::kModeService || (getuid() == 0 && geteuid() == 0)) return;
  plat::Exception e(0, "%s  %s", LOC_TRANSLATE("smisc_service_not_directly"),
                    LOC_TRANSLATE("plat_run_with_help"));
  e.setType("BadCmdLineArg");
  throw e;
}

}  // namespace smisc
