/*
 * Creates the parameters on first use through accessor functions, and calls each accessor once at
 * start-up to make them known early. The texts are registered before the first parameter, because
 * two descriptions name translation keys.
 */
#include "libs/fops/FopsParams.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/fops/FopsTranslations.h"

namespace fops {

plat::BoolParameter& useLegacyParam() {
  // The pointer is never deleted, so the parameter stays usable while other static objects are
  // being destroyed at exit.
  static plat::BoolParameter* p = new plat::BoolParameter(
      "UseLegacyFileTransfer", plat::LocDesc("fops_legacy_file_transfer_param"), false);
  return *p;
}

plat::BoolParameter& disableAtLockParam() {
  static plat::BoolParameter* p =
      new plat::BoolParameter("DisableFileTransferAtLockScreen",
                              plat::LocDesc("fops_disable_ft_at_lock_screen_param"), false);
  return *p;
}

plat::StringParameter& helperArgsParam() {
  static plat::StringParameter* p = new plat::StringParameter("_FopsHelperArgs", "", "");
  return *p;
}

namespace {
// Declared at start-up, so that the command line and config files find them.
[[maybe_unused]] const bool declared =
    (registerTranslations(), useLegacyParam(), disableAtLockParam(), helperArgsParam(), true);
}  // namespace

}  // namespace fops
