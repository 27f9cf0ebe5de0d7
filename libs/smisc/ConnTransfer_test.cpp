// Live connections handed between processes of the system: the sending and
// receiving ends of the transfer stream through the "ConnTransfer" socket of
// a server core, with reference viewers on the moved connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kqcore/base/io/FdPassing.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/io/SctpPeerStack.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/svr/HostsAlias.h"
#include "kqcore/libs/svr/QueryConnHandler.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "kqcore/libs/sysauth/SecurityPrincipal.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/ConnTransferIn.h"
#include "libs/smisc/ConnTransferOut.h"
#include "libs/smisc/ConnTransferStream.h"
#include "libs/smisc/FeatureConnTransfer.h"

namespace smisc {
namespace {

using svr::test::HoldQuery;

// Sessions of a real account, so that the receiver can rebuild them.
struct AccountSessions : kqauth::SSessionNoneFactory {
  std::unique_ptr<kqauth::SSession> create(const char* backend) override {
    return std::make_unique<kqauth::SSessionWithPerms>("root", backend,
                                                       kqauth::Permissions("skpcq"));
  }
};

// A session whose transfer form alone is more than a record may hold.
struct BulkySession : kqauth::SSessionWithPerms {
  BulkySession() : SSessionWithPerms("root", "", kqauth::Permissions("skpcq")) {}
  void serialize(rdr::OutStream& out) const override {
    SSessionWithPerms::serialize(out);
    std::string pad(kConnTransferMaxRecord, 'x');
    out.writeBytes(pad.data(), int(pad.size()));
  }
};

// Bytes written on one end of a connection arrive whole at the other.
bool carries(int from, int to) {
  const char text[] = "still here";
  if (::write(from, text, sizeof text) != ssize_t(sizeof text)) return false;
  char got[sizeof text] = {};
  size_t n = 0;
  while (n < sizeof got) {
    ssize_t r = ::read(to, got + n, sizeof got - n);
    if (r <= 0) return false;
    n += size_t(r);
  }
  return std::memcmp(text, got, sizeof text) == 0;
}

class ConnTransferTest : public svr::test::ServerTest {
 protected:
  ConnTransferTest() {
    if (!*os::AppInfo::getApp(true)) os::AppInfo::setApp("conntransfertest");
    core.server = server.get();
    core.acceptor = server.get();
    // A display of its own, so no running server's socket is in the way.
    core.displayNumber = 7000 + uint32_t(getpid() % 1000);
    module = std::make_unique<SModuleConnTransfer>(&core);
    module->configChanged(&core);
  }
  ~ConnTransferTest() override {
    module.reset();
    settle();
  }

  // A transfer socket connected to the module.
  os::UnixIo* dialModule() {
    EXPECT_NE(module->listeningPath(), nullptr);
    return new os::UnixIo(module->listeningPath(), -1, false);
  }
  // Sends `conn` and turns the loop until the sender is gone.
  void sendOut(rfb::SConnection* conn, bool quit) {
    bool gone = false;
    auto* out = new ConnTransferOut(dialModule(), conn, quit, 10000);
    out->setGoneFlag(&gone);
    EXPECT_TRUE(iotest::runUntil(
        mgr, [&] { return gone; }, 20000, 5));
    settle();
  }
  // A raw client of the module's socket: sends `fd` with the byte "W" (or
  // the byte alone for fd < 0), then `rest`; returns the reply bytes.
  std::string rawTransfer(int fd, const std::string& rest) {
    int s = os::UnixIo::connectUnix(module->listeningPath(), false, false);
    if (fd >= 0)
      io::fdTransferOut(s, fd);
    else
      EXPECT_EQ(::write(s, "W", 1), 1);
    std::string reply;
    std::thread writer([&] {
      size_t done = 0;
      while (done < rest.size()) {
        ssize_t n = ::send(s, rest.data() + done, rest.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += size_t(n);
      }
      char buf[512];
      for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    });
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
      writer.join();
      finished = true;
    });
    iotest::runUntil(
        mgr, [&] { return finished.load(); }, 20000, 5);
    waiter.join();
    ::close(s);
    settle();
    return reply;
  }

  score::TestCore core;
  std::unique_ptr<SModuleConnTransfer> module;
};

std::string header(uint32_t length) {
  rdr::MemOutStream os;
  os.writeU32(kConnTransferMagic);
  os.writeU32(length);
  return std::string(reinterpret_cast<const char*>(os.data()), size_t(os.length()));
}

// A record of a fresh connection (state 0) on a descriptor transport,
// padded with `pad` bytes nobody reads.
std::string freshRecord(uint32_t type = kConnTransferFdIo, size_t pad = 0) {
  rdr::MemOutStream os;
  os.writeU8(0);
  os.writeU32(type);
  os.writeU8(0);   // no flags
  os.writeU32(0);  // no unread input
  rfb::SConnection fresh;
  fresh.serialize(os);
  os.writeU8(0);  // no session
  std::string r(reinterpret_cast<const char*>(os.data()), size_t(os.length()));
  r.append(pad, '\0');
  return r;
}

// A fresh record with another connection state (by default one out of
// range) and, when `extensionsStarted`, its extensions being started.
std::string badStateRecord(uint8_t state = 99, bool extensionsStarted = false) {
  std::string r = freshRecord();
  // Quit byte, type, flag count, unread count, then the connection's own
  // 48 bytes before its state, the last its extension state.
  const size_t at = 1 + 4 + 1 + 4 + 48;
  if (extensionsStarted) r[at - 1] = 1;
  r[at] = 0;
  r[at + 1] = 0;
  r[at + 2] = 0;
  r[at + 3] = char(state);
  return r;
}

// A fresh record of a connection that claims protocol 2.0.
std::string oldVersionRecord() {
  std::string r = freshRecord();
  // Quit byte, type, flag count, unread count, the connection's three
  // flags, then its version.
  const size_t at = 1 + 4 + 1 + 4 + 3;
  r[at] = 2;
  r[at + 1] = 0;
  return r;
}

std::string refusalText(const std::string& reply) {
  if (reply.size() < 6 || reply.compare(0, 4, "\xC8\xFE\x2A\xCE") != 0 || reply[4] != 0)
    return "<no refusal>";
  size_t n = uint8_t(reply[5]);
  return reply.substr(6, n);
}

TEST_F(ConnTransferTest, AHeldAuthenticatedViewerGoesOnInTheReceivingServer) {
  // The receiver grants a rebuilt session what its principal list grants.
  plat::String principals = sysauth::principalText();
  sysauth::setPrincipalText("root:f");
  // The sending server: the viewer authenticates there and waits in the
  // query state when its connection is handed over.
  AccountSessions sessionsA;
  rfbsec::SSecTypeFactoryMgr registryA;
  rfbsec::SSecTypeNoneFactory noneA(&registryA, &sessionsA);
  registryA.secTypes = {1};
  svr::test::FakeDesktop desktopA(16, 8);
  HoldQuery hold;
  auto serverA =
      std::make_unique<svr::SServerRfb>("sender", &desktopA, &registryA, nullptr, nullptr, false);
  serverA->queryConnHandler = &hold;

  for (std::string kind : {"Unix-domain", "TCP"}) {
    SCOPED_TRACE(kind);
    int fds[2] = {-1, -1};
    if (kind == "TCP") {
      ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
      serverA->addClient(new io::TcpIo(fds[0], true, false));
    } else {
      iotest::socketPair(fds);
      serverA->addClient(new svr::test::NamedFdIo(fds[0], "", ""));
    }
    auto vp = std::make_unique<refviewer::Viewer>(fds[1], true);
    std::atomic<bool> shaken{false};
    std::string error;
    std::thread viewer([&] {
      try {
        refviewer::Viewer& v = *vp;
        v.setTimeoutMs(20000);
        refviewer::ViewerOptions o;
        o.version = {4, 1};
        v.handshake(o);
        v.requestUpdate(false);
        v.readUntilUpdateEnd();
      } catch (std::exception& e) {
        error = e.what();
      } catch (plat::Exception& e) {
        error = e.str();
      }
      shaken = true;
    });
    bool held = iotest::runUntil(
        mgr, [&] { return hold.held != nullptr || shaken.load(); }, 20000, 5);
    if (!held || !hold.held) {
      iotest::runUntil(
          mgr, [&] { return shaken.load(); }, 30000, 5);
      viewer.join();
      FAIL() << "never held: " << error;
    }
    svr::SConn* sent = hold.held;
    EXPECT_EQ(sent->getState(), rfb::SConnection::kQuery);
    sendOut(sent, false);
    // Gone from the sender without a word to the viewer.
    EXPECT_EQ(serverA->getClients().size(), 0u);
    iotest::runUntil(
        mgr, [&] { return shaken.load(); }, 30000, 5);
    viewer.join();
    EXPECT_EQ(error, "");
    ASSERT_TRUE(vp);
    refviewer::Viewer& v = *vp;
    ASSERT_EQ(server->getClients().size(), 1u);
    svr::SConn* got = server->getClients().front();
    EXPECT_TRUE(got->getIo()->hasFlag("connTransfer"));
    ASSERT_NE(got->getSession(), nullptr);
    EXPECT_STREQ(got->getSession()->getUserName(), "root");
    // The picture is the receiving server's, exactly.
    ASSERT_EQ(v.framebuffer().width(), desktop.pb.width());
    int bad = 0;
    for (int y = 0; y < desktop.pb.height(); y++)
      for (int x = 0; x < desktop.pb.width(); x++)
        bad += (v.framebuffer().at(x, y) & 0xFFFFFF) != svr::test::patternColour(x, y, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_FALSE(module->quitOnClose());
    got->close(rfb::ConnClose("done", "SessionClosed", 4));
    settle();
  }
  serverA.reset();
  settle();
  sysauth::setPrincipalText(principals.c_str());
}

TEST_F(ConnTransferTest, TheLatestCompletedTransferDecidesQuitOnClose) {
  for (bool quit : {true, false}) {
    int fds[2];
    iotest::socketPair(fds);
    rfb::SConnection conn;
    conn.ioAccept(new io::FdIo(fds[0], true, false));
    sendOut(&conn, quit);
    EXPECT_STREQ(conn.getCloseInfo().message(), "Transfer succeeded");
    conn.getIo()->shutdown(false, false);
    EXPECT_EQ(module->quitOnClose(), quit);
    // A fresh connection starts over in the receiver: the version line.
    char line[12];
    ASSERT_EQ(::read(fds[1], line, sizeof line), 12);
    EXPECT_EQ(std::string(line, 4), "RFB ");
    ::close(fds[1]);
    settle();
  }
  module->clientsActive(false, &core);
  EXPECT_EQ(core.quits, 0);
  int fds[2];
  iotest::socketPair(fds);
  rfb::SConnection conn;
  conn.ioAccept(new io::FdIo(fds[0], true, false));
  sendOut(&conn, true);
  conn.getIo()->shutdown(false, false);
  module->clientsActive(true, &core);
  EXPECT_EQ(core.quits, 0);
  module->clientsActive(false, &core);
  EXPECT_EQ(core.quits, 1);
  ::close(fds[1]);
}

TEST_F(ConnTransferTest, BadStreamsAreRefusedAndTheConnectionStaysWithItsSender) {
  struct Case {
    const char* name;
    bool withFd;
    std::string rest;
    const char* refusal;  // null: the receiver just hangs up
    bool tcpViewer = false;
  } cases[] = {
      {"wrong magic", true, std::string("\x12\x34\x56\x78\0\0\0\1", 8) + "x", nullptr},
      {"record too long", true, header(kConnTransferMaxRecord + 1), nullptr},
      {"no descriptor", false, header(1) + "x", nullptr},
      {"unknown transport type", true, header(uint32_t(freshRecord(7).size())) + freshRecord(7),
       "Unknown connection type"},
      {"record cut short", true, header(3) + std::string(3, '\0'), ""},
      {"bad connection state", true, header(uint32_t(badStateRecord().size())) + badStateRecord(),
       "Bad connection state 99"},
      {"protocol below 3", true, header(uint32_t(oldVersionRecord().size())) + oldVersionRecord(),
       "Bad protocol version 2.0"},
      {"SCTP over a local socket", true,
       header(uint32_t(freshRecord(kConnTransferSctp).size())) + freshRecord(kConnTransferSctp),
       "Rejected invalid fd"},
      {"SCTP over a stream socket", true,
       header(uint32_t(freshRecord(kConnTransferSctp).size())) + freshRecord(kConnTransferSctp),
       "Rejected invalid fd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int viewer[2];
    if (c.tcpViewer)
      ASSERT_TRUE(iotest::tcpLoopbackPair(viewer));
    else
      iotest::socketPair(viewer);
    std::string reply = rawTransfer(c.withFd ? viewer[0] : -1, c.rest);
    if (c.refusal) {
      EXPECT_NE(refusalText(reply), "<no refusal>");
      EXPECT_NE(refusalText(reply).find(c.refusal), std::string::npos) << refusalText(reply);
    } else
      EXPECT_EQ(reply, "");
    EXPECT_EQ(server->getClients().size(), 0u);
    // Nothing was written to the viewer; the sender's copy still works.
    EXPECT_TRUE(carries(viewer[0], viewer[1]));
    EXPECT_TRUE(carries(viewer[1], viewer[0]));
    ::close(viewer[0]);
    ::close(viewer[1]);
  }
}

// A connection in a state that no transfer resumes is closed before an
// extension can act on it: one starting its extensions would finish its
// initialisation, which it has no protocol object for.
TEST_F(ConnTransferTest, ARecordPastTheQueryIsClosedBeforeItsExtensionsAct) {
  int viewer[2];
  iotest::socketPair(viewer);
  std::string record = badStateRecord(rfb::SConnection::kInitExtensions, true);
  rawTransfer(viewer[0], header(uint32_t(record.size())) + record);
  EXPECT_EQ(server->getClients().size(), 0u);
  ::close(viewer[0]);
  ::close(viewer[1]);
}

TEST_F(ConnTransferTest, ARecordOfTheLargestSizeIsAccepted) {
  int viewer[2];
  iotest::socketPair(viewer);
  std::string record = freshRecord(kConnTransferFdIo, 0);
  record.append(kConnTransferMaxRecord - record.size(), '\0');
  std::string reply = rawTransfer(viewer[0], header(kConnTransferMaxRecord) + record);
  EXPECT_EQ(reply, std::string("\xC8\xFE\x2A\xCE\x01", 5));
  EXPECT_EQ(server->getClients().size(), 1u);
  ::close(viewer[0]);
  ::close(viewer[1]);
}

TEST_F(ConnTransferTest, TheIpFilterAppliesToTcpButNotToLocalConnections) {
  svr::test::ScopedParam reject(svr::ipClientAddressesParam(), "-");
  module->configChanged(&core);
  int tcp[2];
  ASSERT_TRUE(iotest::tcpLoopbackPair(tcp));
  std::string record = freshRecord();
  EXPECT_EQ(refusalText(rawTransfer(tcp[0], header(uint32_t(record.size())) + record)),
            "Connection rejected by IP filter");
  EXPECT_EQ(server->getClients().size(), 0u);
  EXPECT_TRUE(carries(tcp[1], tcp[0]));
  int local[2];
  iotest::socketPair(local);
  EXPECT_EQ(rawTransfer(local[0], header(uint32_t(record.size())) + record),
            std::string("\xC8\xFE\x2A\xCE\x01", 5));
  EXPECT_EQ(server->getClients().size(), 1u);
  for (int fd : {tcp[0], tcp[1], local[0], local[1]}) ::close(fd);
}

TEST_F(ConnTransferTest, QueriedPeersCarryBothFlags) {
  svr::test::ScopedParam query(svr::ipClientAddressesParam(), "?");
  module->configChanged(&core);
  int tcp[2];
  ASSERT_TRUE(iotest::tcpLoopbackPair(tcp));
  std::string record = freshRecord();
  EXPECT_EQ(rawTransfer(tcp[0], header(uint32_t(record.size())) + record),
            std::string("\xC8\xFE\x2A\xCE\x01", 5));
  ASSERT_EQ(server->getClients().size(), 1u);
  io::Io* t = server->getClients().front()->getIo();
  EXPECT_TRUE(t->hasFlag("requiresQuery"));
  EXPECT_TRUE(t->hasFlag("connTransfer"));
  ::close(tcp[0]);
  ::close(tcp[1]);
}

TEST_F(ConnTransferTest, AnOversizedRecordNeverLeavesTheSender) {
  int fds[2];
  iotest::socketPair(fds);
  rfb::SConnection conn;
  conn.ioAccept(new io::FdIo(fds[0], true, false));
  conn.setSession(std::make_unique<BulkySession>());
  sendOut(&conn, false);
  EXPECT_STREQ(conn.getCloseInfo().type(), "ConnTransferFailed");
  EXPECT_EQ(conn.getCloseInfo().reason(), 13u);
  EXPECT_EQ(server->getClients().size(), 0u);
  EXPECT_TRUE(carries(fds[1], fds[0]));
  conn.getIo()->shutdown(false, false);
  settle();
  ::close(fds[1]);
}

// The verdict ends the sender at once: its timer never reaches a
// connection that is gone.
TEST_F(ConnTransferTest, TheVerdictEndsTheSenderBeforeItsTimer) {
  int viewer[2], link[2];
  iotest::socketPair(viewer);
  iotest::socketPair(link);
  auto* conn = new rfb::SConnection;
  conn->ioAccept(new io::FdIo(viewer[0], true, false));
  bool gone = false;
  auto* out = new ConnTransferOut(new os::UnixIo(nullptr, link[0], false), conn, false, 200);
  out->setGoneFlag(&gone);
  // The test answers as a receiver that accepts and keeps its socket open.
  ASSERT_TRUE(iotest::runUntil(mgr, [&] {
    pollfd p{link[1], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  int got = io::fdTransferIn(link[1]);
  ::close(got);
  char head[8];
  ASSERT_EQ(::read(link[1], head, 8), 8);
  uint32_t length = uint32_t(uint8_t(head[4])) << 24 | uint32_t(uint8_t(head[5])) << 16 |
                    uint32_t(uint8_t(head[6])) << 8 | uint8_t(head[7]);
  std::string record(length, '\0');
  for (size_t n = 0; n < length;) {
    ssize_t r = ::read(link[1], record.data() + n, length - n);
    ASSERT_GT(r, 0);
    n += size_t(r);
  }
  ASSERT_EQ(::write(link[1], "\xC8\xFE\x2A\xCE\x01", 5), 5);
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return gone; }, 5000, 5));
  EXPECT_STREQ(conn->getCloseInfo().message(), "Transfer succeeded");
  conn->getIo()->shutdown(false, false);
  delete conn;
  // Well past the time-out.
  for (int i = 0; i < 10; i++) mgr.processEvents(50);
  ::close(link[1]);
  ::close(viewer[1]);
}

TEST_F(ConnTransferTest, SwitchedOffTheSocketGoesAndComesBack) {
  std::string path = module->listeningPath();
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  {
    svr::test::ScopedParam off(FeatureConnTransfer::allowParam(), "0");
    module->configChanged(&core);
    EXPECT_EQ(module->listeningPath(), nullptr);
    EXPECT_NE(stat(path.c_str(), &st), 0);
  }
  module->configChanged(&core);
  ASSERT_NE(module->listeningPath(), nullptr);
  EXPECT_EQ(path, module->listeningPath());
}

// Keeps what a transport delivers, how its input ended and when it is gone.
struct ByteSink : io::IoHandler {
  void ioReadable(io::Io* io) override {
    try {
      for (;;) {
        int n = 4096;
        const uint8_t* p = io->in->tryReadItems(1, &n, false);
        if (!p) break;
        got.append(reinterpret_cast<const char*>(p), size_t(n));
        io->in->setCheckpoint();
      }
    } catch (rdr::EndOfStream&) {
      cleanEnd = true;
    } catch (plat::Exception& e) {
      error = e.str();
    }
  }
  void ioShutdown(io::Io*) override { ended = true; }
  std::string got, error;
  bool cleanEnd = false, ended = false;
};

// A viewer's SCTP association over loopback UDP to a listener of this
// process (the sending side), all on the test's loop. The listener's end is
// `sent`, the viewer's end `viewer`, which keeps what it reads.
struct SctpViewerLink : io::IoAcceptor, io::IoConnected, ByteSink {
  SctpViewerLink() : before(io::udpPeerStackCallback()) {
    io::setUdpPeerStackCallback(&io::sctpPeerStackFactory());
    int port = io::UdpDgram(io::IpInfo("127.0.0.1", 0)).localAddress().port();
    listener = std::make_unique<io::UdpListener>(0, nullptr, true);
    listener->setListenAddresses("127.0.0.1");
    listener->setAcceptor(this);
    listener->setPort(port);
    plat::SharedPtr<io::UdpDgram> sock(new io::UdpDgram(AF_INET, 0));
    sock->connectTo(io::IpInfo("127.0.0.1", port));
    viewerSwitch = plat::SharedPtr<io::PortDgramSwitch>(
        new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(sock), nullptr));
    connector = std::make_unique<io::SctpConnector>(plat::SharedPtr<io::DgramSwitch>(viewerSwitch),
                                                    4444, 9899);
    connector->start(this);
  }
  ~SctpViewerLink() override {
    if (viewer && !ended) viewer->shutdown(false, false);
    connector.reset();
    listener.reset();
    io::setUdpPeerStackCallback(before);
  }
  void ioAccept(io::Io* io) override { sent = dynamic_cast<io::SctpIo*>(io); }
  void connected(io::IoConnector*, io::Io* io) override {
    viewer = io;
    viewer->setHandler(this, true);
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override { error = e.str(); }
  void write(const std::string& bytes) {
    viewer->out->writeBytes(bytes.data(), int(bytes.size()));
    viewer->out->flush();
  }

  io::UdpPeerStackCallback* before;
  std::unique_ptr<io::UdpListener> listener;
  plat::SharedPtr<io::PortDgramSwitch> viewerSwitch;
  std::unique_ptr<io::SctpConnector> connector;
  io::SctpIo* sent = nullptr;
  io::Io* viewer = nullptr;
};

class ConnTransferSctpTest : public ConnTransferTest {
 protected:
  // The connection takes the listener's end once the association is up.
  bool linkUp(SctpViewerLink& l, rfb::SConnection& conn) {
    iotest::runUntil(
        mgr, [&] { return (l.sent && l.viewer) || !l.error.empty(); }, 10000, 5);
    if (!l.sent || !l.viewer) return false;
    conn.ioAccept(l.sent);
    return true;
  }
};

TEST_F(ConnTransferSctpTest, TheAssociationGoesOnInTheReceiverWithTheViewersAddressPair) {
  SctpViewerLink l;
  rfb::SConnection conn;
  ASSERT_TRUE(linkUp(l, conn)) << l.error;
  io::SctpIo* sent = l.sent;
  uint32_t tag = sent->ownTag();
  sendOut(&conn, false);
  EXPECT_STREQ(conn.getCloseInfo().message(), "Transfer succeeded");
  EXPECT_TRUE(sent->transferred());
  conn.getIo()->shutdown(false, false);

  ASSERT_EQ(server->getClients().size(), 1u);
  auto* moved = dynamic_cast<io::SctpIo*>(server->getClients().front()->getIo());
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(moved->hasFlag("connTransfer"));
  EXPECT_EQ(moved->ownTag(), tag);
  EXPECT_EQ(moved->localPort(), 9899);
  EXPECT_EQ(moved->remotePort(), 4444);
  EXPECT_FALSE(moved->transferred());
  // The fresh connection starts over in the receiver; the viewer answers
  // and gets the security types: both ways through the moved association.
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return l.got.size() >= 12 || !l.error.empty(); }, 10000, 5));
  EXPECT_EQ(l.got.substr(0, 4), "RFB ");
  l.got.clear();
  l.write("RFB 003.008\n");
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return !l.got.empty() || !l.error.empty(); }, 10000, 5));
  EXPECT_EQ(l.got, std::string("\x01\x01", 2));
  EXPECT_EQ(l.error, "");
  EXPECT_FALSE(l.ended);
}

// Refused or never sent: the sender's association works where it was, both
// ways, and ends in order; the receiver's half-built one said nothing.
TEST_F(ConnTransferSctpTest, ATransferThatFallsThroughLeavesTheAssociationWithItsSender) {
  for (bool oversized : {false, true}) {
    SCOPED_TRACE(oversized ? "record too large" : "refused by the receiver");
    SctpViewerLink l;
    rfb::SConnection conn;
    ASSERT_TRUE(linkUp(l, conn)) << l.error;
    std::optional<svr::test::ScopedParam> reject;
    if (oversized) {
      conn.setSession(std::make_unique<BulkySession>());
    } else {
      reject.emplace(svr::ipClientAddressesParam(), "-");
    }
    module->configChanged(&core);
    io::SctpIo* sent = l.sent;
    sendOut(&conn, false);
    EXPECT_STREQ(conn.getCloseInfo().type(), "ConnTransferFailed");
    EXPECT_EQ(conn.getCloseInfo().reason(), 13u);
    EXPECT_EQ(server->getClients().size(), 0u);
    EXPECT_FALSE(sent->transferred());
    EXPECT_FALSE(sent->held());

    // After what the connection told the viewer on closing.
    ByteSink sink;
    sent->setHandler(&sink, true);
    l.got.clear();
    l.write("ping");
    sent->out->writeBytes("pong", 4);
    sent->out->flush();
    auto pong = [&] {
      return l.got.size() >= 4 && l.got.compare(l.got.size() - 4, 4, "pong") == 0;
    };
    EXPECT_TRUE(iotest::runUntil(
        mgr, [&] { return (sink.got == "ping" && pong()) || !l.error.empty(); }, 20000, 5))
        << sink.got << "/" << l.got;
    sent->shutdown(true, true);
    EXPECT_TRUE(iotest::runUntil(
        mgr, [&] { return (l.cleanEnd && sink.ended) || !l.error.empty(); }, 20000, 5));
    EXPECT_TRUE(l.cleanEnd);
    EXPECT_EQ(l.error, "");
    reject.reset();
    module->configChanged(&core);
    settle();
  }
}

TEST(ConnTransferTrustTest, OnlyRootOrTheServersOwnUserMaySend) {
  EXPECT_TRUE(ConnTransferIn::senderTrusted(0));
  EXPECT_TRUE(ConnTransferIn::senderTrusted(geteuid()));
  EXPECT_FALSE(ConnTransferIn::senderTrusted(geteuid() + 12345));
}

// Records what a receiver tells its owner.
struct Owner : ConnTransferIn::Callback {
  svr::SConn* transferArrived(ConnTransferIn*, io::Io* t, const io::IpInfo&) override {
    arrived++;
    t->shutdown(false, false);
    return nullptr;
  }
  void transferDone(ConnTransferIn*, bool) override { done++; }
  void transferFailed(ConnTransferIn*) override { failed++; }
  int arrived = 0, done = 0, failed = 0;
};

TEST(ConnTransferTrustTest, AnotherAccountIsRefusedBeforeItsRecordIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another account";
  io::FdSelectManager loop;
  char dir[] = "/tmp/conntransfer-trust-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  chmod(dir, 0755);
  std::string path = std::string(dir) + "/sock";
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  chmod(path.c_str(), 0777);
  ASSERT_EQ(::listen(l, 1), 0);

  int viewer[2];
  iotest::socketPair(viewer);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int s = os::UnixIo::connectUnix(path.c_str(), false, false);
    io::fdTransferOut(s, viewer[0]);
    std::string rest = header(uint32_t(freshRecord().size())) + freshRecord();
    // The refusal may come before this is written: that is fine.
    [[maybe_unused]] ssize_t sent = ::send(s, rest.data(), rest.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[512];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    _exit(refusalText(reply).find("untrusted sender") != std::string::npos ? 0 : 4);
  }
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);
  Owner owner;
  new ConnTransferIn(new os::UnixIo(nullptr, s, false), &owner);
  int status = -1;
  iotest::runUntil(
      loop, [&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000, 5);
  iotest::runUntil(
      loop, [&] { return owner.failed > 0; }, 5000, 5);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(owner.arrived, 0);
  EXPECT_EQ(owner.failed, 1);
  EXPECT_TRUE(carries(viewer[0], viewer[1]));
  for (int fd : {l, viewer[0], viewer[1]}) ::close(fd);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace smisc
