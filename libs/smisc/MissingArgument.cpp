/*
 * Builds one exception message from the translated complaint, the caller's gap and the help hint,
 * passed as "%s" arguments so percent signs in them stay literal.
 */
#include "libs/smisc/MissingArgument.h"

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"

namespace smisc {

void throwMissingArgument(const char* option, const char* gap) {
  plat::Exception e(0, "%s%s%s",
                    loc::formatWith(LOC_TRANSLATE_RAW("plat_missing_argument"), option).c_str(),
                    gap, LOC_TRANSLATE("plat_run_with_help"));
  e.setType("BadCmdLineArg");
  throw e;
}

}  // namespace smisc
