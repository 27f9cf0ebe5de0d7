// The start-up handshake of a newly launched agent on the channel
// "AgentInitCheck": the agent sends "init" (U32 version, kAgentVersion)
// within 5 s; then the transport goes, at the message boundary, to the
// acceptor (the desktop link). The server sends nothing here. Log source
// "AgentInitCheck".
#pragma once

#include <cstdint>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Timer.h"

namespace svr {

class AgentInitCheck;

class AgentInitCheckCallback {
 public:
  virtual void initFailed(AgentInitCheck* check) = 0;
  virtual ~AgentInitCheckCallback() = default;
};

class AgentInitCheck : public io::IoAcceptor,
                       public io::MsgIpc::Reader,
                       public io::MsgIpc::Callback,
                       public plat::Timer::Callback {
 public:
  static constexpr uint32_t kAgentVersion = 0x7cca9ecb;
  static constexpr int kTimeoutMs = 5000;

  explicit AgentInitCheck(AgentInitCheckCallback* callback);
  ~AgentInitCheck() override;

  // The transport of the agent just launched.
  void ioAccept(io::Io* io) override;
  // Drops a handshake in progress without telling the callback.
  void close();
  void setAcceptor(io::IoAcceptor* acceptor) { acceptor_ = acceptor; }
  bool pending() const { return channel_.getIo() != nullptr; }

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void ipcClosed(io::MsgIpc* ipc) override;
  bool handleTimeout(plat::Timer* t) override;

  AgentInitCheckCallback* callback_;
  io::IoAcceptor* acceptor_ = nullptr;
  io::MsgIpc channel_;
  plat::Timer timer_;
};

}  // namespace svr
