// The 5.0 client's options for a session over a brokered connection: the
// pre-shared keys of the RA4-PSK suites and the hash of the server's RSA
// key, as the two offers exchanged them, and the viewer's RSA key whose
// hash went into the viewer's answer.
#pragma once

#include "tools/refviewer/CloudPeer.h"
#include "tools/v5client/Session.h"

namespace v5client {

// The RA4-PSK suites this client speaks, the strongest first.
inline constexpr uint16_t kCloudSuites[] = {0x0f03, 0x0703, 0x0602};

// Sets the keys and the key hash from `peer`; a suite list without a PSK
// suite becomes kCloudSuites (a brokered server offers nothing else).
void useCloudPeer(const refviewer::CloudPeer& peer, ClientOptions& options);

}  // namespace v5client
