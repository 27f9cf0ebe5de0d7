// A TCP connection to "host:port", "[v6-address]:port" or "host" (port 5900).
#pragma once

#include <string>

namespace refviewer {

// The connected descriptor (blocking); throws plat::Exception on a bad
// address, a refusal or when timeoutMs passes.
int connectTcp(const std::string& target, int timeoutMs);

}  // namespace refviewer
