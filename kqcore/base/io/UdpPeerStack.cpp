#include "kqcore/base/io/UdpPeerStack.h"

namespace io {

namespace {

UdpPeerStackCallback* factory = nullptr;

}  // namespace

void setUdpPeerStackCallback(UdpPeerStackCallback* callback) {
  factory = callback;
}

UdpPeerStackCallback* udpPeerStackCallback() {
  return factory;
}

}  // namespace io
