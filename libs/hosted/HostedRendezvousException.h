// The errors of the rendezvous listener: always of kind Rendezvous; HTTP 409
// on the poll means another listener polls with the same principal.
#pragma once

#include "libs/hosted/HostedException.h"

namespace hosted {

extern const char* const kCodeRdvDuplicatePrincipal;  // "RDVDuplicatePrincipal"
extern const char* const kCodeRdvInvalidPrincipal;    // "RDVInvalidPrincipal"

class HostedRendezvousException : public HostedException {
 public:
  explicit HostedRendezvousException(const plat::Exception& cause);
  explicit HostedRendezvousException(const char* code);
};

}  // namespace hosted
