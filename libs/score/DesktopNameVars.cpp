#include "libs/score/DesktopNameVars.h"

#include <unistd.h>

#include <climits>
#include <string>

#include "kqcore/base/plat/DString.h"
#include "libs/score/ServerMode.h"

namespace score {

namespace {

std::string shortHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  std::string name(buf);
  return name.substr(0, name.find('.'));
}

}  // namespace

DesktopNameVars::DesktopNameVars(const char* display) {
  XDisplayName dpy = parseDisplayName(display, 0);
  std::string host = dpy.host.empty() ? shortHostName() : std::string(dpy.host.c_str());
  std::string d;
  if (dpy.display > 0) {
    d = ":" + std::to_string(dpy.display);
    if (dpy.screen > 0) d += "." + std::to_string(dpy.screen);
  }
  vars_[plat::String("HOSTNAME")] = plat::String(host.c_str());
  vars_[plat::String("DPY")] = plat::String(d.c_str());
}

plat::String DesktopNameVars::expand(const char* text) const {
  plat::DString out;
  plat::expandEnvVars(out, text ? text : "", &vars_, false, true);
  return plat::String(out.c_str());
}

}  // namespace score
