/*
 * Handles two options that do their work inside processArg() and exit with status 0, after an
 * administrator check; for other arguments it returns false.
 */
#include "libs/smisc/FeatureConfig.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "kqcore/base/kqutil/XmlConfig.h"
#include "kqcore/base/os/LaunchedProcessPipe.h"
#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/Configuration.h"
#include "libs/score/ConfigHelper.h"

namespace smisc {

plat::String FeatureConfig::dumpXml() {
  return kqutil::XmlConfig::write(plat::Configuration::global(), false, false, nullptr, true);
}

bool FeatureConfig::processArg(char*** cursor) {
  const char* arg = **cursor;
  if (strcasecmp(arg, "-dumpXML") == 0) {
    requireAdmin();
    std::fputs(dumpXml().c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (strcasecmp(arg, "-configHelper") == 0) {
    // Whatever follows the option is passed on as the pipe's arguments.
    char** args = *cursor + 1;
    os::LaunchedProcessPipe pipe;
    os::LaunchIoPtr io = pipe.connect(args, 0);
    requireAdmin();
    {
      // The inner scope destroys the helper before std::exit(), which does not unwind the stack.
      score::ConfigHelper helper(io.release(), &os::PersistentStoreFile::getDefault());
      helper.run();
    }
    std::fflush(stdout);
    std::exit(0);
  }
  return false;
}

}  // namespace smisc
