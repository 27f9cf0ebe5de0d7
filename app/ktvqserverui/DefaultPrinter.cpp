#include "app/ktvqserverui/DefaultPrinter.h"

#include <string>

#include "kqcore/base/plat/LogSrc.h"
#include "libs/print/CupsApi.h"

namespace ui {

namespace {
plat::LogSrc plog("DefaultPrinter");
}  // namespace

bool makeDefaultPrinter(const char* name) {
  if (!name || !*name) return true;
  print::cupsInit();
  print::CupsDests dests;
  const print::CupsDest* dest = dests.find(name);
  if (!dest || !dest->name) {
    plog.error("No printer %s to make the default", name);
    return false;
  }
  // CUPS's own spelling of the name goes into the user's settings.
  std::string queue = dest->name;
  dests.setDefault(queue.c_str());
  dests.save();
  plog.info("%s is the default printer", queue.c_str());
  return true;
}

}  // namespace ui
