// How the server describes itself to the directory in register and renew
// requests: its name in the team and facts about the machine.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace plat {
class JsonObject;
}

namespace hostedremoteaccess {

struct ServerDescription {
  // The facts of this machine and program. `withUserName` puts the
  // effective user in the name (outside service mode); `displayNumber`
  // below 0 is none.
  ServerDescription(const char* serverModeName, bool withUserName, int displayNumber);
  ServerDescription() = default;

  // The name from its parts: "user@host", "user, pretty", "host:N",
  // "pretty, :N", or the host or pretty name alone. The pretty name counts
  // when it is set and differs from the short host name.
  static plat::String composeName(const char* shortHost, const char* prettyName,
                                  const char* userName, bool withUserName, int displayNumber);
  // "appName/version" with the version cut at its first blank or "d".
  static plat::String composeAppName(const char* appName, const char* versionText);

  plat::String name;
  plat::String machineName;
  plat::String deviceName;
  plat::String deviceForm;
  plat::String osName;
  plat::String appName;
  plat::String serverMode;
};

// Adds "name" and "data" to a request; `macAddrs` (twelve hexadecimal
// digits each) go in as "aa-bb-cc-dd-ee-ff", and not at all when empty.
void writeServerDescription(const ServerDescription& d, plat::JsonObject& request,
                            const std::vector<plat::String>& macAddrs);
// The same with this machine's addresses, read once per process (again
// while none was found).
void writeServerDescription(const ServerDescription& d, plat::JsonObject& request);

}  // namespace hostedremoteaccess
