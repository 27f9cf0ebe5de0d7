/*
 * Gathers facts about the machine and its locales and prints them as a few lines of text. collect
 * fills the structure, format appends it to the caller's string, and describeSystem does both. An
 * unknown distribution, product or locale is left out or replaced, so the number of lines varies.
 */
#include "libs/score/SystemDescription.h"

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/Mutex.h"

namespace score {

namespace {

bool known(const plat::String& s) {
  return !s.isNull() && s.length() > 0;
}

}  // namespace

SystemDescription SystemDescription::collect() {
  SystemDescription d;
  d.distro = os::getDistroName();
  d.osName = os::getOsName();
  char arch[64];
  d.arch = plat::String(os::getArchName(arch, int(sizeof arch)));
  d.hostName = os::getShortHostName();
  d.product = os::getProductName();
  d.systemLocale = loc::environmentLocale();
  {
    // active is a reference, so the lock must last until the first locale has been read from it.
    plat::Lock lock(loc::Localize::mutex());
    const std::vector<plat::String>& active = loc::TransMap::current().locales();
    if (!active.empty()) d.preferredLocale = active.front();
  }
  return d;
}

void SystemDescription::format(plat::DString& out) const {
  if (known(distro))
    out.appendf("%s (%s) on %s\n", distro.c_str(), osName.c_str(), arch.c_str());
  else
    out.appendf("%s on %s\n", osName.c_str(), arch.c_str());
  out.appendf("- Hostname: %s\n", hostName.c_str());
  if (known(product)) out.appendf("- Machine: %s\n", product.c_str());
  const char* system = known(systemLocale) ? systemLocale.c_str() : "C";
  out.appendf("- System locale: '%s'", system);
  if (!known(preferredLocale)) return;
  // The preferred locale is shown when it differs from the system's or the system names none; in
  // the latter case even 'C' is printed.
  if (!known(systemLocale) || preferredLocale != systemLocale)
    out.appendf("\n- Preferred locale: '%s'", preferredLocale.c_str());
}

void describeSystem(plat::DString& out) {
  SystemDescription::collect().format(out);
}

}  // namespace score
