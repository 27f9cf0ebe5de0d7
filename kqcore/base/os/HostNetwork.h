// The host's network identity for status displays and cloud registration:
// the MAC addresses of its interfaces, and its primary IPv4 address as the
// data file "get_primary_ip4" reports it. Each call reads the system afresh.
// Log sources "EthernetMacAddr" and "getPrimaryAddress".
#pragma once

#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace os {

// A failure while running get_primary_ip4: "(running %s) %s".
class RunException : public plat::Exception {
 public:
  RunException(const char* program, const char* text);
};

// Appends the distinct MAC addresses (12 lower-case hexadecimal digits) of
// the interfaces the kernel lists (SIOCGIFCONF, else /proc/net/dev),
// leaving out all-zero ones. Never throws: failures are logged.
void getMacAddresses(std::vector<plat::String>& out);

// The primary IPv4 address, which the script "get_primary_ip4" prints.
//
// The script runs with this program's privileges, so it is taken only from
// the program's own installation directories (the data directories derived
// from the executable's, not the configuration directory), and only when the
// file and every directory above it belong to root or the running user and
// are writable by nobody else (plat::checkPathTrusted). The whole run is
// bounded by 500 ms; a script still running then is killed.
//
// Throws plat::Exception "Working get_primary_ip4 not found", or
// RunException for a failing run ("timed out waiting for process to exit",
// "command<pid=%ld> failed", an output that is no IPv4 address, ...).
plat::String getPrimaryIp4();

// The directories getPrimaryIp4 looks in, in order.
std::vector<plat::String> primaryIp4ScriptDirs();
// The trusted script in `dirs`, or null (untrusted ones are logged).
plat::String findPrimaryIp4Script(const std::vector<plat::String>& dirs);
// Runs `script` as getPrimaryIp4 does, bounded by `timeoutMs`.
plat::String runPrimaryIp4Script(const char* script, int timeoutMs);

}  // namespace os
