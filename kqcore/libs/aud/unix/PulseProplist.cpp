/*
 * Makes the property list that describes this program to the sound server. makePulseProplist fills
 * in name, version and optional icon; setPulseMediaRole adds the role to a list the caller already
 * holds. Only a list that cannot be made throws: a property that is refused goes to
 * checkPulseResult, and the list is used without it.
 */
#include "kqcore/libs/aud/unix/PulseProplist.h"

#include <string>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/libs/aud/unix/PulseException.h"
#include "kqcore/libs/product/Product.h"

namespace aud {

plat::StringParameter& pulseMediaRoleParam() {
  static plat::StringParameter p("_PulseMediaRole", "", "video");
  return p;
}

void PulseProplistFree::operator()(pa_proplist* p) const {
  if (p) pulselib::pa_proplist_free()(p);
}

std::string pulseAppName() {
  plat::String name = os::AppInfo::getDisplayName(true);
  std::string out;
  for (const char* p = name.c_str(); *p; p++) {
    // The sign is the two UTF-8 bytes c2 ae. This p++ and the loop's own step over both, so "Ab",
    // sign, "c" gives "Abc". After a c2, p[1] is at worst the terminator.
    if (p[0] == '\xc2' && p[1] == '\xae') {
      p++;
      continue;
    }
    out += *p;
  }
  return out;
}

PulseProplist makePulseProplist(const char* iconName) {
  PulseProplist props(pulselib::pa_proplist_new()());
  if (!props) throw PulseException("pa_proplist_new");
  auto sets = pulselib::pa_proplist_sets();
  checkPulseResult(sets(props.get(), "application.name", pulseAppName().c_str()),
                   "pa_proplist_sets");
  checkPulseResult(sets(props.get(), "application.version", product::versionText.c_str()),
                   "pa_proplist_sets");
  if (iconName)
    checkPulseResult(sets(props.get(), "application.icon_name", iconName), "pa_proplist_sets");
  return props;
}

void setPulseMediaRole(pa_proplist* props) {
  static plat::ThreadSafeParamGetter<plat::String> role(pulseMediaRoleParam());
  plat::String value = role.get();
  checkPulseResult(pulselib::pa_proplist_sets()(props, "media.role", value.c_str()),
                   "pa_proplist_sets");
}

void checkPulseResult(int code, const char* function) {
  if (code == 0) return;
  pulselib::pulseLog().debug("%s", PulseError(function, code).str());
}

}  // namespace aud
