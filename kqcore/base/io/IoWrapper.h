// A transport in front of another: the wrapper uses the inner transport's
// streams directly (no copying), keeps its own copy of the flags (a snapshot
// taken at construction) and stands between the inner transport and the
// handler, which sees the wrapper as the transport.
//
// The wrapper follows its inner transport: when the inner transport ends
// while the wrapper is its handler, the wrapper passes ioShutdown on (when it
// has a handler) and deletes itself. Shutting the wrapper down shuts the
// inner one down and both disappear. A wrapper deleted directly leaves the
// inner transport alone.
#pragma once

#include "kqcore/base/io/Io.h"

namespace io {

class IoWrapper : public Io, public IoHandler {
 public:
  // With a handler the wrapper becomes the inner transport's handler, with
  // read interest.
  IoWrapper(Io* inner, IoHandler* handler);
  ~IoWrapper() override;

  void setHandler(IoHandler* handler, bool wantReadable) override;
  void shutdown(bool flush, bool tellHandler) override;
  void markReadable() override { inner->markReadable(); }
  Dgram* dgram() override { return inner->dgram(); }
  plat::SharedPtr<Dgram> createPortDgram(uint16_t localPort, uint16_t remotePort) override;
  const char* displayName() override { return inner->displayName(); }
  const char* peerEndpoint() override { return inner->peerEndpoint(); }
  const char* peerAddress() override { return inner->peerAddress(); }
  const char* myEndpoint() override { return inner->myEndpoint(); }
  void setTimeout(int ms) override { inner->setTimeout(ms); }
  bool outputBlocked() override { return inner->outputBlocked(); }
  void setWipe(bool on) override { inner->setWipe(on); }

  void ioReadable(Io* io) override;
  void ioWritable(Io* io) override;
  void ioShutdown(Io* io) override;

  Io* getInner() const noexcept { return inner; }
  IoHandler* getHandler() const noexcept { return handler; }

 protected:
  Io* inner;
  IoHandler* handler;
};

}  // namespace io
