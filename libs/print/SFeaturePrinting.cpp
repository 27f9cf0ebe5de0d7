#include "libs/print/SFeaturePrinting.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/print/PrintMessages.h"
#include "libs/print/SModulePrint.h"

namespace print {

namespace {
// Declared while static initialisers run, so that the permission "r" finds
// it by name.
[[maybe_unused]] const bool declared = (enableRemotePrintingParam(), true);
}  // namespace

plat::BoolParameter& enableRemotePrintingParam() {
  static const int catalogue = registerPrintTranslations();
  (void)catalogue;
  static plat::BoolParameter p("EnableRemotePrinting",
                               plat::LocDesc("print_param_enableremoteprinting"), true);
  return p;
}

SFeaturePrinting::SFeaturePrinting(score::SFeatureManager* manager)
    : score::SFeature("Printing", manager) {}

void SFeaturePrinting::addModule(score::SModuleMgr* core) {
  registerModule(new SModulePrint(core), true);
}

}  // namespace print
