/*
 * Works out the host and display parts of the desktop name once, at construction, and substitutes
 * them into a text on each expand().
 */
#include "libs/score/DesktopNameVars.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "kqcore/base/plat/DString.h"
#include "libs/score/ServerMode.h"

namespace score {

namespace {

std::string shortHostName() {
  // Zeroed and one byte longer than the size passed on, so the name is terminated even if it was
  // cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  std::string name(buf);
  // "box.lan" gives "box"; without a dot, find returns npos and the whole name stays.
  return name.substr(0, name.find('.'));
}

}  // namespace

DesktopNameVars::DesktopNameVars(const char* display) {
  XDisplayName dpy = parseDisplayName(display, 0);
  std::string host = dpy.host.empty() ? shortHostName() : std::string(dpy.host.c_str());
  // Formatted rather than concatenated: g++ 12 at -O3 warns falsely about
  // the concatenation.
  char d[32] = "";
  // Display 3 gives ":3", with screen 1 ":3.1".
  if (dpy.display > 0) {
    if (dpy.screen > 0)
      snprintf(d, sizeof d, ":%d.%d", int(dpy.display), int(dpy.screen));
    else
      snprintf(d, sizeof d, ":%d", int(dpy.display));
  }
  vars_[plat::String("HOSTNAME")] = plat::String(host.c_str());
  vars_[plat::String("DPY")] = plat::String(d);
}

plat::String DesktopNameVars::expand(const char* text) const {
  plat::DString out;
  plat::expandEnvVars(out, text ? text : "", &vars_, false, true);
  return plat::String(out.c_str());
}

}  // namespace score
