#include "libs/ftCommon/ShareFiles.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ftCommon/FtCommonMessages.h"

namespace ftCommon {

namespace {
// Declared while static initialisers run, so that the permission "t" finds
// it by name.
[[maybe_unused]] const bool declared = (shareFilesParam(), true);
}  // namespace

plat::BoolParameter& shareFilesParam() {
  static const int catalogue = registerTranslations();
  (void)catalogue;
  static plat::BoolParameter p("ShareFiles", plat::LocDesc("ftCommon_param_sharefiles"), true);
  return p;
}

}  // namespace ftCommon
