#include "kqcore/base/io/CtrlComms.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/NamedIo.h"

namespace {

using iotest::runUntil;

// Records the U8-length string body of every message it gets.
struct TextReader : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    got.push_back(std::string(name) + ":" + in.readString8(true).c_str());
    return true;
  }
  std::vector<std::string> got;
};

struct ClientOwner : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override { closed++; }
  int closed = 0;
};

// One control client: the hub gets one end of a socket pair, the test keeps
// a channel on the other.
struct Client {
  explicit Client(io::CtrlComms& hub) : ipc(&owner, "client") {
    int fds[2];
    iotest::socketPair(fds);
    hub.ioAccept(new io::FdIo(fds[0], true, false));
    ipc.addReader("badMsg", &replies);
    ipc.addReader("reply", &replies);
    ipc.ioAccept(new io::FdIo(fds[1], true, false));
  }
  void send(const char* name, const char* text) {
    rdr::FramedOutStream& out = ipc.writeMsg(name);
    out.writeString8(text);
    out.endMsg(true);
  }
  TextReader replies;
  ClientOwner owner;
  io::MsgIpc ipc;
};

// Answers "reply" with the text it got.
struct ReplyHandler : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc* ipc) override {
    plat::String text = in.readString8(true);
    rdr::FramedOutStream& out = ipc->writeMsg("reply");
    out.writeString8(text.c_str());
    out.endMsg(true);
    served++;
    return true;
  }
  int served = 0;
};

TEST(CtrlCommsTest, UnknownNameIsAnsweredWithBadMsgAndTheClientGoesOn) {
  io::FdSelectManager mgr;
  ReplyHandler handler;
  io::CtrlComms hub;
  hub.addReader("echo", &handler);
  Client c(hub);
  ASSERT_EQ(hub.connectionCount(), 1);
  c.send("frobnicate", "x");
  c.send("echo", "hi");
  ASSERT_TRUE(runUntil(mgr, [&] { return c.replies.got.size() == 2; }));
  EXPECT_EQ(c.replies.got, (std::vector<std::string>{"badMsg:frobnicate", "reply:hi"}));
  EXPECT_EQ(hub.connectionCount(), 1);
}

// Counts the messages it is given; reads nothing of them.
struct CountingReader : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream&, io::MsgIpc*) override {
    served++;
    return true;
  }
  int served = 0;
};

// A handler runs once its message's frame is whole, not when the name is
// in: a client that dies in the middle of a command has nothing done. A
// frame longer than the transport's buffer still reaches its handler.
TEST(CtrlCommsTest, AHandlerRunsOnlyOnceItsFrameHasArrived) {
  io::FdSelectManager mgr;
  CountingReader handler;
  io::CtrlComms hub;
  hub.addReader("count", &handler);
  int fds[2];
  iotest::socketPair(fds);
  hub.ioAccept(new io::FdIo(fds[0], true, false));
  auto frame = [](int length) {
    std::string f{char(0x80 | (length >> 8)), char(length & 0xFF), 5};
    return f + "count" + std::string(size_t(length - 6), 'x');
  };
  const std::string small = frame(100);
  ASSERT_EQ(::write(fds[1], small.data(), 8), 8);
  EXPECT_FALSE(runUntil(
      mgr, [&] { return handler.served > 0; }, 100));
  ASSERT_EQ(::write(fds[1], small.data() + 8, small.size() - 8), ssize_t(small.size() - 8));
  EXPECT_TRUE(runUntil(mgr, [&] { return handler.served == 1; }));
  const std::string large = frame(30000);
  ASSERT_EQ(::write(fds[1], large.data(), large.size()), ssize_t(large.size()));
  EXPECT_TRUE(runUntil(mgr, [&] { return handler.served == 2; }));
  EXPECT_EQ(hub.connectionCount(), 1);
  ::close(fds[1]);
}

TEST(CtrlCommsTest, HandlersReachEveryLiveConnection) {
  io::FdSelectManager mgr;
  ReplyHandler handler;
  io::CtrlComms hub;
  Client a(hub), b(hub);
  hub.addReader("echo", &handler);
  a.send("echo", "1");
  b.send("echo", "2");
  ASSERT_TRUE(runUntil(mgr, [&] { return handler.served == 2; }));
  ASSERT_TRUE(
      runUntil(mgr, [&] { return a.replies.got.size() == 1 && b.replies.got.size() == 1; }));
  EXPECT_EQ(a.replies.got[0], "reply:1");
  EXPECT_EQ(b.replies.got[0], "reply:2");
  hub.removeReader("echo");
  a.send("echo", "3");
  b.send("echo", "4");
  ASSERT_TRUE(
      runUntil(mgr, [&] { return a.replies.got.size() == 2 && b.replies.got.size() == 2; }));
  EXPECT_EQ(a.replies.got[1], "badMsg:echo");
  EXPECT_EQ(b.replies.got[1], "badMsg:echo");
  EXPECT_EQ(handler.served, 2);
}

TEST(CtrlCommsTest, ClosedConnectionsLeaveTheHub) {
  io::FdSelectManager mgr;
  io::CtrlComms hub;
  auto a = std::make_unique<Client>(hub);
  Client b(hub);
  ASSERT_EQ(hub.connectionCount(), 2);
  ClientOwner stranger;
  io::MsgIpc other(&stranger, "other");
  hub.ipcClosed(&other);
  EXPECT_EQ(hub.connectionCount(), 2) << "a channel not in the list changes nothing";
  a.reset();
  ASSERT_TRUE(runUntil(mgr, [&] { return hub.connectionCount() == 1; }));
}

TEST(CtrlCommsTest, PeerWithoutReadableCredentialsIsRefused) {
  iotest::ScopedLog log("CtrlComms:iotest:100");
  io::FdSelectManager mgr;
  io::CtrlComms hub;
  int fds[2];
  iotest::socketPair(fds);
  // Not a descriptor transport: nothing tells who the peer is.
  auto* wrapped = new io::NamedIo(new io::FdIo(fds[0], true, false), "x", "y", "wrapped", nullptr);
  hub.ioAccept(wrapped);
  EXPECT_EQ(hub.connectionCount(), 0);
  ASSERT_TRUE(runUntil(mgr, [&] {
    char c;
    return recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
  }));
  close(fds[1]);
  EXPECT_EQ(
      iotest::CaptureDest::instance().count("CtrlComms", "Refusing control connection wrapped"), 1);
}

// A peer running as another user connects to a local socket; the hub must
// close it before any handler sees a message.
TEST(CtrlCommsTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  iotest::ScopedLog log("CtrlComms:iotest:100");
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "kqio-ctrl-%d", getpid());
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(addr.sun_path + 1));
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) _exit(3);
    // May already find the connection closed.
    std::string msg = "\x80\x05\x04stop";
    ssize_t w = send(c, msg.data(), msg.size(), MSG_NOSIGNAL);
    (void)w;
    char buf[64];
    // Refused: the hub closes without answering (a reset, as it leaves the
    // message unread).
    ssize_t n = read(c, buf, sizeof buf);
    _exit(n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE)) ? 0 : 5);
  }
  int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);
  close(lfd);
  {
    io::FdSelectManager mgr;
    ReplyHandler handler;
    io::CtrlComms hub;
    hub.addReader("stop", &handler);
    hub.ioAccept(new io::FdIo(s, true, false));
    EXPECT_EQ(hub.connectionCount(), 0);
    mgr.processEvents(0);
    EXPECT_EQ(handler.served, 0);
  }
  EXPECT_EQ(iotest::reapChild(pid), 0);
  EXPECT_EQ(iotest::CaptureDest::instance().count("CtrlComms", "peer uid 65534"), 1);
}

// The loop refuses descriptors beyond select(): the channel cannot be set up,
// so the hub logs why and closes the transport.
TEST(CtrlCommsTest, FailureWhileSettingUpClosesTheTransport) {
  iotest::ScopedLog log("CtrlComms:iotest:100");
  io::initSocketUtil();
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit";
  rlimit raised = lim;
  raised.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  int fds[2];
  iotest::socketPair(fds);
  int high = fcntl(fds[0], F_DUPFD_CLOEXEC, 1100);
  close(fds[0]);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(high, 1024);
  io::FdSelectManager mgr;
  io::CtrlComms hub;
  hub.ioAccept(new io::FdIo(high, true, false));
  EXPECT_EQ(hub.connectionCount(), 0);
  ASSERT_TRUE(runUntil(mgr, [&] {
    char c;
    return recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
  }));
  close(fds[1]);
  EXPECT_EQ(iotest::CaptureDest::instance().count("CtrlComms", "select() limit"), 1);
}

}  // namespace
