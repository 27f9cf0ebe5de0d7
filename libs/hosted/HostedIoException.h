// A brokered connection that found no way to the viewer: kind Peer-to-Peer,
// the code chooses the text.
#pragma once

#include "libs/hosted/HostedException.h"

namespace hosted {

extern const char* const kCodeP2PNoAddresses;     // "P2PNoAddresses"
extern const char* const kCodeP2PNoConnectivity;  // "P2PNoConnectivity"
extern const char* const kCodeP2PNoRelayRequest;  // "P2PNoRelayRequest"

class HostedIoException : public HostedException {
 public:
  explicit HostedIoException(const char* code);
};

}  // namespace hosted
