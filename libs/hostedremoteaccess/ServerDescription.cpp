/*
 * Gathers facts about the machine, its user and the program, and writes them into a directory
 * request. The constructor asks the operating system for the facts and leaves the wording to two
 * static composers, which work on their arguments alone. The shorter writeServerDescription
 * fetches the MAC addresses and passes them on to the longer one, which does the writing. For the
 * optional facts null and empty differ: a null one is left out of the request, an empty one is
 * sent.
 */
#include "libs/hostedremoteaccess/ServerDescription.h"

#include <cstring>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/HostNetwork.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/libs/product/Product.h"

namespace hostedremoteaccess {

plat::String ServerDescription::composeName(const char* shortHost, const char* prettyName,
                                            const char* userName, bool withUserName,
                                            int displayNumber) {
  bool pretty = prettyName && *prettyName && plat::strCompare(prettyName, shortHost) != 0;
  plat::DString out;
  // A display number drops the user name even when it was asked for. User "ann" on "box" gives
  // "ann@box", or "ann, Big Box" with that pretty name; display 2 gives "box:2" or "Big Box, :2".
  if (displayNumber < 0 && withUserName && userName && *userName)
    out.appendf("%s%s", userName, pretty ? ", " : "@");
  out.append(pretty ? prettyName : (shortHost ? shortHost : ""));
  if (displayNumber >= 0) out.appendf("%s:%d", pretty ? ", " : "", displayNumber);
  return plat::String(out.c_str());
}

plat::String ServerDescription::composeAppName(const char* appName, const char* versionText) {
  const char* v = versionText ? versionText : "";
  // strcspn yields the full length when neither character occurs, so "1.4 beta" and "1.4d2" both
  // become "1.4", and "1.4" stays whole.
  size_t cut = std::strcspn(v, " d");
  return plat::String::format("%s/%.*s", appName ? appName : "", int(cut), v);
}

ServerDescription::ServerDescription(const char* serverModeName, bool withUserName,
                                     int displayNumber)
    : name(composeName(os::getShortHostName(), os::getPrettyHostName(), os::getUserName(false),
                       withUserName, displayNumber)),
      machineName(os::getFullHostName()),
      deviceName(os::getProductName()),
      deviceForm(os::getChassisType()),
      appName(composeAppName(os::AppInfo::getApp(true), product::versionText)),
      serverMode(serverModeName) {
  // An empty string passes the isNull test in writeServerDescription, so "deviceName" is sent even
  // when the product name is unknown.
  if (deviceName.isNull()) deviceName = plat::String("");
  plat::String distro = os::getDistroName();
  plat::String osText = os::getOsName();
  osName =
      plat::String::format("%s%s%s", distro.c_str(), distro.empty() ? "" : ", ", osText.c_str());
}

void writeServerDescription(const ServerDescription& d, plat::JsonObject& request,
                            const std::vector<plat::String>& macAddrs) {
  request.setString("name", d.name.c_str());
  auto* data = new plat::JsonObject;
  // The request takes ownership here; the raw pointer stays valid for the members added below.
  request.set("data", plat::SharedPtr<plat::JsonValue>(data));
  data->setString("appName", d.appName.c_str());
  data->setString("serverMode", d.serverMode.c_str());
  const struct {
    const char* key;
    const plat::String& value;
  } optional[] = {{"machineName", d.machineName},
                  {"deviceName", d.deviceName},
                  {"deviceForm", d.deviceForm},
                  {"osName", d.osName}};
  for (const auto& o : optional)
    if (!o.value.isNull()) data->setString(o.key, o.value);
  if (macAddrs.empty()) return;
  auto* list = new plat::JsonArray;
  data->set("macAddrs", plat::SharedPtr<plat::JsonValue>(list));
  for (const plat::String& mac : macAddrs) {
    // The dashes go into a copy because the list may serve later requests, as the static one below
    // does.
    plat::String text(mac);
    plat::strInsertEvery(text, '-', 2);
    list->append(new plat::JsonString(text));
  }
}

void writeServerDescription(const ServerDescription& d, plat::JsonObject& request) {
  static std::vector<plat::String> macs;
  if (macs.empty()) os::getMacAddresses(macs);
  writeServerDescription(d, request, macs);
}

}  // namespace hostedremoteaccess
