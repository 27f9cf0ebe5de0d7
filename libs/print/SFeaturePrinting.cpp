#include "libs/print/SFeaturePrinting.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/print/PrintMessages.h"
#include "libs/print/SModulePrint.h"
#include "libs/print/SPrintConnMgr.h"
#include "libs/print/SPrintConnMgrBase.h"

namespace print {

namespace {
// Declared while static initialisers run, so that the permission "r" finds
// its parameter by name, the command line and the configuration may set the
// printing parameters, and they are listed whether or not printing can work
// here.
[[maybe_unused]] const bool declared =
    (enableRemotePrintingParam(), allowChangeDefaultPrinterParam(), enablePrintDebugParam(),
     cupsBackendPathParam(), cupsUserParam(), printSpoolDirParam(), true);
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
