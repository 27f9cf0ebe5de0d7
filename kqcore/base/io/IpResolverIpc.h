// Name resolution by messages: the client side (IpResolverIpc) queues
// requests, answers numeric hosts itself from the next loop pass, sends the
// others as "IpResolve" over an io::MsgIpc and delivers each
// "IpResolveResult" to the request it answers (answers come in request
// order). The server side (IpResolveServer) runs the blocking lookup for
// each "IpResolve". Starting a server is left to a subclass.
//
// "IpResolve": host (U8 length and bytes, no brackets), port (U32), family
// (U32: 0, 2 or 10).
// "IpResolveResult": status (U8: 0 resolved, 1 failed, 2 failed in
// getaddrinfo); status 0: count (U16), then count times a U16 length and the
// socket address bytes; status 2: the error code (U32); status 1 and 2: the
// message (U8 length and bytes).
#pragma once

#include <deque>

#include "kqcore/base/io/IpResolver.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Timer.h"

namespace plat {
class LogSrc;
}

namespace io {

class IpResolverIpc : public IpResolver,
                      private MsgIpc::Reader,
                      private MsgIpc::Callback,
                      private plat::Timer::Callback {
 public:
  IpResolverIpc();
  // Every callback still waiting gets resolverDestroyed.
  ~IpResolverIpc() override;

  void resolve(IpResolver::Callback* callback, const char* host, int port, int family) override;
  void cancel(IpResolver::Callback* callback) override;
  // Requests sent or to be failed (numeric answers do not count).
  int queueLength() override { return int(waiting_.size()); }

 protected:
  // Connects the channel to a new server; throws plat::Exception on failure.
  virtual void launchServer() = 0;
  MsgIpc& channel() noexcept { return channel_; }
  // Closes the connection without telling anyone. The socket is shut down
  // at once, so the server sees the end even while the transport's own
  // shutdown is still pending on this loop.
  void disconnect();
  // The log source "IpResolverIpc".
  static plat::LogSrc& log();

 private:
  struct Ready {
    IpResolver::Callback* callback;
    IpInfo address;
  };

  bool readMsg(const char* name, rdr::InStream& in, MsgIpc* ipc) override;
  void ipcClosed(MsgIpc* ipc) override;
  void ipcError(MsgIpc* ipc, const plat::Exception& e) override;
  void shutdownSocket();
  bool handleTimeout(plat::Timer* timer) override;
  // Fails every request waiting now with "Comms failure to IpResolveServer".
  void failWaiting();

  MsgIpc channel_;
  std::deque<Ready> ready_;
  // One entry per request sent, in order; cancelled entries hold null.
  std::deque<IpResolver::Callback*> waiting_;
  plat::Timer failTimer_;
  plat::Timer deliverTimer_;
};

// Answers "IpResolve" on `channel` (registered at construction).
class IpResolveServer : private MsgIpc::Reader {
 public:
  explicit IpResolveServer(MsgIpc* channel);
  ~IpResolveServer() override = default;

 private:
  bool readMsg(const char* name, rdr::InStream& in, MsgIpc* ipc) override;
};

}  // namespace io
