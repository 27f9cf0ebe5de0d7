/*
 * Recognises the option ignoring case, reads the named file into the global group and steps past
 * the file name.
 */
#include "libs/smisc/FeatureCmdLineConfigFile.h"

#include <strings.h>

#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Configuration.h"
#include "libs/smisc/MissingArgument.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

// Runs during static initialisation, so the usage text has its translation before it is asked for.
[[maybe_unused]] const int registered = registerTranslations();

}  // namespace

FeatureCmdLineConfigFile::FeatureCmdLineConfigFile(score::SFeatureManager* manager)
    : score::SFeature("CmdLineConfigFile", manager) {}

bool FeatureCmdLineConfigFile::processArg(char*** cursor) {
  if (strcasecmp(**cursor, kOption) != 0) return false;
  // Null when the option is the last argument.
  const char* file = (*cursor)[1];
  if (!file) throwMissingArgument(kOption);
  kqutil::FileConfig::readFileToGroup(plat::Configuration::global(), file,
                                      plat::kPriorityPreference);
  // Leaves the cursor on FILE, the last argument used.
  ++*cursor;
  return true;
}

void FeatureCmdLineConfigFile::printOptionUsage(FILE* out, bool /*all*/) {
  printUsageLine(out, "  -tvqconfigfile FILE", LOC_TRANSLATE("smisc_cmdlineconfigfile_usage"));
}

}  // namespace smisc
