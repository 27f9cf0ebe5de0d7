/*
 * Overrides the name queries of a wrapped transport, each getter choosing between its stored text
 * and a forwarded call.
 */
#include "kqcore/base/io/NamedIo.h"

namespace io {

NamedIo::NamedIo(Io* inner_, const char* peerEndpoint, const char* peerAddress,
                 const char* displayName, const char* resolvedPeerEndpoint)
    : IoWrapper(inner_, nullptr),
      peerEndpoint_(peerEndpoint),
      peerAddress_(peerAddress),
      displayName_(displayName),
      resolvedPeerEndpoint_(resolvedPeerEndpoint) {}

const char* NamedIo::displayName() {
  // The choice is made on each call, so without a stored text a later change of the inner name
  // shows through.
  return displayName_.isNull() ? inner->displayName() : displayName_.c_str();
}

const char* NamedIo::peerEndpoint() {
  return peerEndpoint_.isNull() ? inner->peerEndpoint() : peerEndpoint_.c_str();
}

const char* NamedIo::resolvedPeerEndpoint() {
  return resolvedPeerEndpoint_.isNull() ? peerEndpoint() : resolvedPeerEndpoint_.c_str();
}

const char* NamedIo::peerAddress() {
  return peerAddress_.isNull() ? inner->peerAddress() : peerAddress_.c_str();
}

}  // namespace io
