/*
 * Keeps one process-wide factory pointer, which it never deletes; setting replaces the previous
 * one, and null clears it.
 */
#include "kqcore/base/io/UdpPeerStack.h"

namespace io {

namespace {

UdpPeerStackCallback* factory = nullptr;

}  // namespace

bool UdpPeerStackCallback::opensPeer(Dgram&, const uint8_t*, int) {
  return true;
}

void setUdpPeerStackCallback(UdpPeerStackCallback* callback) {
  factory = callback;
}

UdpPeerStackCallback* udpPeerStackCallback() {
  return factory;
}

}  // namespace io
