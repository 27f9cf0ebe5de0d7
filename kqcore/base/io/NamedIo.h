// A wrapper that answers the name queries with texts given at construction;
// a missing text falls back to the inner transport (the resolved peer
// endpoint to this wrapper's own peer endpoint). The proxy connectors hand
// out tunnels as NamedIo carrying the names of the real target.
#pragma once

#include "kqcore/base/io/IoWrapper.h"
#include "kqcore/base/plat/String.h"

namespace io {

class NamedIo : public IoWrapper {
 public:
  // Each text may be null. No handler is installed.
  NamedIo(Io* inner, const char* peerEndpoint, const char* peerAddress, const char* displayName,
          const char* resolvedPeerEndpoint);

  const char* displayName() override;
  const char* peerEndpoint() override;
  const char* resolvedPeerEndpoint() override;
  const char* peerAddress() override;

 private:
  plat::String peerEndpoint_;
  plat::String peerAddress_;
  plat::String displayName_;
  plat::String resolvedPeerEndpoint_;
};

}  // namespace io
