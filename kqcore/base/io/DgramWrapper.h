// Base of datagram transports that sit on another Dgram and add headers or
// protection. The names, the attachment and the last arrival are the inner
// transport's;
// sending, receiving, the handler and the sizes are the subclass's (the
// sizes default to those of Dgram: mtu and maxRecvSize 0, no rate limit).
// The inner transport is not owned.
#pragma once

#include "kqcore/base/io/Dgram.h"

namespace io {

class DgramWrapper : public Dgram {
 public:
  const char* displayName() override { return inner->displayName(); }
  const char* peerEndpoint() override { return inner->peerEndpoint(); }
  const char* peerAddress() override { return inner->peerAddress(); }
  const char* myEndpoint() override { return inner->myEndpoint(); }
  void* attachment() override { return inner->attachment(); }
  void setAttachment(void* a) override { inner->setAttachment(a); }
  plat::Time lastReceived() override { return inner->lastReceived(); }

  Dgram* getInner() const noexcept { return inner; }

 protected:
  explicit DgramWrapper(Dgram* inner_) : inner(inner_) {}

  Dgram* inner;
};

}  // namespace io
