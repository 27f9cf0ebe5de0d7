// The security phase relayed to a coprocess of the test's own (a thread on
// the other end of the channel) that plays a script: the viewer is the
// reference viewer at 3.8 with the None type, the coprocess offers the type,
// and ends the phase with a session, a refusal, or not at all.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/libs/svr/SProtoSecIpc.h"
#include "kqcore/libs/svr/SecPhaseHandler.h"
#include "kqcore/libs/svr/ServerFixture_test.h"

namespace svr {
namespace {

// How the scripted coprocess ends the phase after the viewer's choice.
enum class Outcome { Session, Refuse, Silent };

class ScriptedRootPeer : public io::MsgIpc::Reader {
 public:
  explicit ScriptedRootPeer(Outcome outcome) : outcome_(outcome) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    channel.ioAccept(new io::FdIo(fds[0], true, false));
    peerFd_ = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRootPeer() override {
    shutdown(peerFd_, SHUT_RDWR);
    thread_.join();
    close(peerFd_);
  }

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* peer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::string(name) == "SecIpc") {
      phase_ = in.readString8(false).c_str();
      peer->addReader(phase_.c_str(), this);
      log_.push_back("hello");
      return true;
    }
    int type = in.readU8();
    std::string bytes;
    while (!in.atEnd()) bytes.push_back(char(in.readU8()));
    log_.push_back(std::to_string(type) + ":" + std::to_string(bytes.size()));
    if (type != 0) return true;
    rdr::FramedOutStream& out = peer->writeMsg(name);
    if (first_) {
      // The offer the viewer waits for: the None type alone.
      first_ = false;
      out.writeU8(0);
      out.writeU8(1);
      out.writeU8(1);
      out.endMsg(true);
      return true;
    }
    if (outcome_ == Outcome::Silent) {
      out.writeU8(0);
      out.endMsg(true);
      return true;
    }
    out.writeU8(1);
    out.endMsg(true);
    rdr::FramedOutStream& result = peer->writeMsg(name);
    if (outcome_ == Outcome::Session) {
      result.writeU8(2);
      result.writeString8("bob");
      // The 3.x protocol object's state: the None type, nothing of its own.
      result.writeU8(1);
      result.writeU32(1);
    } else {
      result.writeU8(3);
      result.writeString8("No entry");
      result.writeString8("AuthFailure");
      result.writeU8(13);
    }
    result.endMsg(true);
    return true;
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  // The server's end, read by its event loop.
  io::MsgIpc channel{nullptr, "root", false};

 private:
  void serve() {
    io::MsgIpc peer(nullptr, "peer", true);
    peer.addReader("SecIpc", this);
    peer.ioAccept(new io::FdIo(peerFd_, false, false));
    peer.readUntilEnd();
    peer.removeReader(this);
  }

  Outcome outcome_;
  bool first_ = true;
  std::string phase_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  int peerFd_ = -1;
  std::thread thread_;
};

class SecIpcTest : public test::ServerTest, public SecPhaseHandler, public SProtoSecIpc::Callback {
 protected:
  void startSecurityPhase(SConn* conn) override {
    if (conn->hasIoFlag("skipAuth")) return;
    new SProtoSecIpc(&peer->channel, this, conn, nullptr);
  }
  std::unique_ptr<kqauth::SSession> createSession(const char* user) override {
    return std::make_unique<kqauth::SSessionWithPerms>(user, "Root",
                                                       kqauth::Permissions(perms.c_str()));
  }
  void useCoprocess(Outcome outcome) {
    peer = std::make_unique<ScriptedRootPeer>(outcome);
    server->secPhaseHandler = this;
  }
  ~SecIpcTest() override { server->secPhaseHandler = nullptr; }

  std::unique_ptr<ScriptedRootPeer> peer;
  std::string perms = "skpcq";
};

TEST_F(SecIpcTest, CoprocessPhaseEndsInASessionForItsUser) {
  useCoprocess(Outcome::Session);
  std::unique_ptr<refviewer::Viewer> v = connected(true, {3, 8});
  ASSERT_EQ(server->countAuthenticatedClients(), 1);
  SConn* conn = server->getAuthenticatedClients()[0];
  EXPECT_STREQ(conn->getSession()->getUserName(), "bob");
  EXPECT_EQ(step([&] { test::roundTrip(*v); }), "");
  // The first phase message carries no viewer bytes; the second the choice.
  EXPECT_EQ(peer->log(), (std::vector<std::string>{"hello", "0:0", "0:1"}));
}

TEST_F(SecIpcTest, RefusalsAndAbandonedPhasesClose) {
  for (Outcome outcome : {Outcome::Refuse, Outcome::Silent}) {
    SCOPED_TRACE(outcome == Outcome::Refuse ? "refused" : "abandoned");
    useCoprocess(outcome);
    auto v = viewer();
    refviewer::ViewerOptions o;
    o.version = {3, 8};
    if (outcome == Outcome::Refuse) {
      EXPECT_NE(step([&] { v->handshake(o); }), "");
      EXPECT_EQ(server->countAuthenticatedClients(), 0);
      settle();
      EXPECT_EQ(peer->log(), (std::vector<std::string>{"hello", "0:0", "0:1"}));
    } else {
      // The viewer gives up while the coprocess waits for more.
      o.timeoutMs = 300;
      std::string error = step([&] { v->handshake(o); });
      EXPECT_NE(error, "");
      v.reset();
      settle();
      EXPECT_EQ(peer->log(), (std::vector<std::string>{"hello", "0:0", "0:1", "1:0"}));
    }
    peer.reset();
  }
}

TEST_F(SecIpcTest, UserWithoutRightsIsDenied) {
  useCoprocess(Outcome::Session);
  perms = "";
  auto v = viewer();
  refviewer::ViewerOptions o;
  o.version = {3, 8};
  EXPECT_NE(step([&] { v->handshake(o); }), "");
  EXPECT_EQ(server->countAuthenticatedClients(), 0);
}

}  // namespace
}  // namespace svr
