// The built-in "cacerts.pem" resource, the fallback of the trusted
// certificates when no data directory holds that file.
#pragma once

namespace ssl {

// Registers the bundle compiled into the program, when there is one.
void registerBuiltinCacerts();

}  // namespace ssl
