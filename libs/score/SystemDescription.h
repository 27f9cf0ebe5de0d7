// The short description of the machine that the core-status diagnostics
// show: system, host name, hardware, and the system and preferred locales.
#pragma once

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/String.h"

namespace score {

struct SystemDescription {
  plat::String distro;  // null when unknown
  plat::String osName;
  plat::String arch;
  plat::String hostName;
  plat::String product;          // null when unknown
  plat::String systemLocale;     // null when the system names none
  plat::String preferredLocale;  // the catalogue's first active language

  // The facts of this machine and process.
  static SystemDescription collect();
  // Appends the description.
  void format(plat::DString& out) const;
};

// SystemDescription::collect().format(out).
void describeSystem(plat::DString& out);

}  // namespace score
