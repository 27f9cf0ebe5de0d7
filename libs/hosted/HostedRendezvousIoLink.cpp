#include "libs/hosted/HostedRendezvousLink.h"

namespace hosted {

HostedRendezvousLinkFactory* makeHostedIoLinks(HostedRendezvous&) {
  return nullptr;
}

}  // namespace hosted
