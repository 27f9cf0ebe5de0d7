// The library's parameters (`TlsProfile`, `OcspNonce`, `_TlsLogging`, all
// registered before main in the group "Global") and its message catalogue.
#pragma once

namespace ssl {

enum TlsProfile { kTlsProfileNormal = 0, kTlsProfileHigh = 1 };
enum OcspNonce { kOcspNonceNone = 0, kOcspNonceRequest = 1, kOcspNonceRequire = 2 };

// The values in force.
int tlsProfile();
int ocspNonce();
// The TLS library's debug threshold for new engines.
int tlsLogging();

// Adds the "ssl_" texts to loc::Localize on the first call; later calls only
// count.
void registerSslMessages();

}  // namespace ssl
