// Stands in for a connection's protocol object during its security phase
// while the root coprocess runs that phase: the viewer's bytes go to the
// coprocess and its bytes to the viewer over the channel "root"; at the end
// the real protocol object takes over with the state the coprocess reached
// and the connection gets a session for the user it authenticated, or the
// connection closes with the coprocess's reason.
//
// The coprocess's replies come through the event loop: while one is awaited
// the connection reads nothing, and other connections go on (a PAM check
// in the coprocess may take seconds).
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/rfb/SProto.h"

namespace kqauth {
class SAuthFactoryMgr;
class SSession;
}  // namespace kqauth
namespace rfb {
class SConnection;
}
namespace sysauth {
class RootChannelWatch;
}

namespace svr {

class SProtoSecIpc : public rfb::SProto, public io::MsgIpc::Reader, public plat::Timer::Callback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // The session of the user the coprocess authenticated; an empty name
    // when it vouched for no account (None).
    virtual std::unique_ptr<kqauth::SSession> createSession(const char* userName) = 0;
  };

  // The most viewer data passed on at once, and the largest state accepted.
  static constexpr int kBufferSize = 0x40000;

  // Sends "SecIpc" and installs itself as the connection's protocol object;
  // the connection then owns it.
  SProtoSecIpc(io::MsgIpc* channel, Callback* callback, rfb::SConnection* conn,
               kqauth::SAuthFactoryMgr* authMgr);
  // Without an outcome the coprocess is told to abandon the phase.
  ~SProtoSecIpc() override;

  bool processSecurityMsg() override;
  bool processNormalMsg() override;
  void queryDone() override;
  // A close during the relayed phase sends the viewer nothing from here.
  void writeCloseMsg(const rfb::ConnClose&) override {}
  bool setStateHandler(Handler) override;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  bool handleTimeout(plat::Timer*) override;

  const char* getName() const noexcept { return name_.c_str(); }
  // How long a reply may take.
  void setTimeoutMs(int ms) noexcept { timeoutMs_ = ms; }

 private:
  void writeHello(rfb::SConnection* conn, kqauth::SAuthFactoryMgr* authMgr);
  // Phase message 0 with the buffered viewer bytes; the reply comes later.
  void relay();
  void awaitReply(bool on);
  // The outcome has arrived: hand over or close.
  bool finish();
  // Hands the connection back to the real protocol object.
  bool succeed();

  io::MsgIpc* channel_;
  Callback* callback_;
  std::unique_ptr<rfb::SProto> savedProto_;
  plat::String name_;
  plat::String userName_;
  rdr::MemOutStream buffer_;
  unsigned result_ = 0;
  rfb::ConnClose failure_;
  bool sent_ = false;
  bool awaiting_ = false;
  bool outcome_ = false;
  int timeoutMs_ = 30000;
  std::unique_ptr<sysauth::RootChannelWatch> watch_;
  plat::Timer timer_{this};
};

}  // namespace svr
