#include "kqcore/base/io/UdpListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/io/UdpPeerStack.h"

namespace io {
namespace {

// What the stand-in stacks saw, shared by all of them.
struct Registry {
  int made = 0;
  std::vector<std::string> received;  // "<peer endpoint> <text>"
  std::vector<std::string> failures;  // "[type] text"
  // Held as associations would hold the switch.
  std::vector<plat::SharedPtr<Dgram>> dgrams;
  std::vector<bool> pmtu;
};

// Stands in for the port switch with its SCTP endpoint: "ASSOC" completes an
// association (a socket-pair transport handed to the acceptor), "IDLE" ends
// it, "ECHO..." is sent back.
class StandInStack : public UdpPeerStack, private DgramHandler {
 public:
  StandInStack(Registry* reg, const plat::SharedPtr<Dgram>& d, UdpPeerEvents* events,
               IoAcceptor* acceptor)
      : reg_(reg), dgram_(d), events_(events), acceptor_(acceptor) {
    dgram_->setHandler(this);
  }
  ~StandInStack() override { dgram_->setHandler(nullptr); }

  bool hasAssociations() override { return associated_; }
  void failAll(const plat::Exception& e) override {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    reg_->failures.push_back(text);
  }

 private:
  void dgramReadable(Dgram* d) override {
    while (std::optional<rdr::Bytes> b = d->receive()) {
      std::string s(reinterpret_cast<const char*>(b->data), size_t(b->length));
      reg_->received.push_back(std::string(d->peerEndpoint()) + " " + s);
      if (s == "ASSOC") {
        associated_ = true;
        int fds[2];
        iotest::socketPair(fds);
        ::close(fds[1]);
        acceptor_->ioAccept(new FdIo(fds[0], true, false));
      } else if (s == "IDLE") {
        associated_ = false;
        events_->peerIdle(this);  // this may be gone now
        return;
      } else if (s.rfind("ECHO", 0) == 0) {
        d->sendBytes(s.data(), int(s.size()));
      }
    }
  }

  Registry* reg_;
  plat::SharedPtr<Dgram> dgram_;
  UdpPeerEvents* events_;
  IoAcceptor* acceptor_;
  bool associated_ = false;
};

class StandInFactory : public UdpPeerStackCallback {
 public:
  explicit StandInFactory(Registry* reg) : reg_(reg) {}
  UdpPeerStack* makeUdpPeerStack(const plat::SharedPtr<Dgram>& d, UdpPeerEvents* events,
                                 IoAcceptor* acceptor, bool pmtuDiscovery) override {
    reg_->made++;
    reg_->dgrams.push_back(d);
    reg_->pmtu.push_back(pmtuDiscovery);
    return new StandInStack(reg_, d, events, acceptor);
  }

 private:
  Registry* reg_;
};

class Acceptor : public IoAcceptor {
 public:
  ~Acceptor() override {
    for (Io* io : ios) io->shutdown(false, false);
  }
  void ioAccept(Io* io) override { ios.push_back(io); }
  std::vector<Io*> ios;
};

// A port free on 127.0.0.1 and ::1 at the moment.
int freePort() {
  for (int tries = 0; tries < 50; tries++) {
    UdpDgram v4(IpInfo("127.0.0.1", 0));
    int port = v4.localAddress().port();
    try {
      UdpDgram v6(IpInfo("::1", port));
      return port;
    } catch (plat::SystemException&) {
    }
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

// Sends one datagram from `from` (port 0: any) to `to` with a socket of its
// own, closed afterwards.
void sendFrom(const char* from, const IpInfo& to, const std::string& text) {
  int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  IpInfo src(from, 0);
  ASSERT_EQ(::bind(fd, src.sockAddr(), socklen_t(src.sockAddrLen())), 0) << from;
  ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, to.sockAddr(), socklen_t(to.sockAddrLen())),
            ssize_t(text.size()));
  ::close(fd);
}

std::string listenerRecvWait(UdpDgram& d) {
  plat::Time end = plat::getMonoTime() + plat::Time(iotest::kDeadlineMs) * 10000;
  while (plat::getMonoTime() < end) {
    struct pollfd p = {d.fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (std::optional<rdr::Bytes> b = d.receive())
      return std::string(reinterpret_cast<const char*>(b->data), size_t(b->length));
  }
  ADD_FAILURE() << "no datagram";
  return "";
}

class UdpListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { setUdpPeerStackCallback(&factory); }
  void TearDown() override { setUdpPeerStackCallback(nullptr); }

  // A listener on 127.0.0.1 and a free port.
  std::unique_ptr<UdpListener> listenLoopback(const char* filter = nullptr) {
    auto l = std::make_unique<UdpListener>(0, nullptr, false);
    l->setAcceptor(&acceptor);
    if (filter) l->setClientFilter(filter);
    l->setListenAddresses("127.0.0.1");
    l->setPort(freePort());
    EXPECT_EQ(l->socketCount(), 1);
    return l;
  }
  bool runUntil(const std::function<bool()>& done) { return iotest::runUntil(mgr, done); }
  bool receivedFrom(const std::string& endpoint, const std::string& text) {
    return std::find(reg.received.begin(), reg.received.end(), endpoint + " " + text) !=
           reg.received.end();
  }

  FdSelectManager mgr;
  Registry reg;
  StandInFactory factory{&reg};
  Acceptor acceptor;
};

TEST_F(UdpListenerTest, NothingIsBoundWithoutPortOrAcceptor) {
  UdpListener l(0, nullptr, false);
  EXPECT_EQ(l.socketCount(), 0);
  l.setAcceptor(&acceptor);
  EXPECT_EQ(l.socketCount(), 0);
  UdpListener noAcceptor(freePort(), nullptr, false);
  EXPECT_EQ(noAcceptor.socketCount(), 0);
  EXPECT_NO_THROW(l.throwListenError());
  EXPECT_NO_THROW(noAcceptor.throwListenError());
}

TEST_F(UdpListenerTest, ListenAddressesLocalhostAndErrors) {
  int port = freePort();
  UdpListener l(0, nullptr, false);
  l.setAcceptor(&acceptor);
  l.setListenAddresses("127.0.0.1,, ::1");
  l.setPort(port);
  EXPECT_EQ(l.socketCount(), 2);
  std::vector<plat::String> addrs = l.listeningAddresses();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_STREQ(addrs[0], "127.0.0.1");
  EXPECT_STREQ(addrs[1], "[::1]");
  EXPECT_FALSE(l.isListeningExternally());

  // A second listener without reuse-port fails with bind's error.
  UdpListener second(0, nullptr, false);
  second.setAcceptor(&acceptor);
  second.setListenAddresses("127.0.0.1");
  second.setPort(port);
  EXPECT_EQ(second.socketCount(), 0);
  EXPECT_THROW(second.throwListenError(), plat::SystemException);
  EXPECT_THROW(UdpListener(port, &acceptor, false), plat::Exception);
  try {
    UdpListener third(port, &acceptor, false);
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "unable to create listening sockets");
  }

  // A name is no numeric address: nothing stays bound.
  l.setListenAddresses("127.0.0.1 localhost");
  EXPECT_EQ(l.socketCount(), 0);
  EXPECT_THROW(l.throwListenError(), UdpAddrParseError);
  try {
    l.throwListenError();
  } catch (UdpAddrParseError& e) {
    EXPECT_STREQ(e.type(), "UdpAddrParseError");
  }

  // Localhost only ignores the list.
  l.setLocalhostOnly(true);
  EXPECT_EQ(l.socketCount(), 2);
  EXPECT_NO_THROW(l.throwListenError());

  // A filter that lets no IPv6 address through keeps IPv6 unbound.
  l.setLocalhostOnly(false);
  l.setListenAddresses("127.0.0.1 ::1");
  EXPECT_EQ(l.socketCount(), 2);
  l.setClientFilter("+127.0.0.0/8,-");
  EXPECT_EQ(l.socketCount(), 1);
  EXPECT_EQ(l.sockets()[0]->localAddress().family(), AF_INET);
}

TEST_F(UdpListenerTest, LocalhostOnlyTakesTheFilterAwayAndGivesItBack) {
  int port = freePort();
  UdpListener l(0, nullptr, false);
  l.setAcceptor(&acceptor);
  l.setListenAddresses("127.0.0.1");
  l.setClientFilter("-127.0.0.3,+");
  l.setPort(port);
  IpInfo here("127.0.0.1", port);
  // Whether a datagram from `source` reaches a peer; the marker from an
  // allowed source is handled after it.
  auto delivered = [&](const char* source) {
    size_t before = reg.received.size();
    sendFrom(source, here, "probe");
    sendFrom("127.0.0.1", here, "marker");
    EXPECT_TRUE(runUntil([&] {
      return reg.received.size() > before &&
             reg.received.back().find(" marker") != std::string::npos;
    }));
    return reg.received.size() == before + 2;
  };
  EXPECT_FALSE(delivered("127.0.0.3"));
  // Localhost only: no filter, so the listed loopback peer comes in.
  l.setLocalhostOnly(true);
  EXPECT_TRUE(delivered("127.0.0.3"));
  // Rules set meanwhile apply as soon as it is off.
  l.setClientFilter("-127.0.0.4,+");
  EXPECT_TRUE(delivered("127.0.0.4"));
  l.setLocalhostOnly(false);
  EXPECT_FALSE(delivered("127.0.0.4"));
  EXPECT_TRUE(delivered("127.0.0.3"));
}

TEST_F(UdpListenerTest, RulesThatDoNotParseAreRefusedAndRejectEveryPeer) {
  iotest::ScopedLog log("IpFilter:iotest:100");
  auto l = listenLoopback();
  const IpInfo& here = l->sockets()[0]->localAddress();
  try {
    l->setClientFilter("-127.0.0.3 /24,+");
    ADD_FAILURE() << "bad rules were taken";
  } catch (plat::Exception& e) {
    EXPECT_NE(std::string(e.str()).find("'-127.0.0.3 /24'"), std::string::npos) << e.str();
  }
  EXPECT_EQ(l->socketCount(), 1);
  sendFrom("127.0.0.1", here, "let me in");
  ASSERT_TRUE(runUntil([&] {
    return iotest::CaptureDest::instance().count("IpFilter", "rejecting 127.0.0.1") == 1;
  }));
  EXPECT_EQ(reg.made, 0);
  // Refused also while localhost only keeps the rules out of force.
  l->setLocalhostOnly(true);
  EXPECT_THROW(l->setClientFilter("+10/33"), plat::Exception);
  EXPECT_NO_THROW(l->setClientFilter(" +127.0.0.0/8 ,-"));
}

TEST_F(UdpListenerTest, PeersGetTheirDatagramsAndReplyFromTheListeningAddress) {
  auto l = listenLoopback("?127.0.0.0/8,-");
  const IpInfo& here = l->sockets()[0]->localAddress();
  UdpDgram a(IpInfo("127.0.0.1", 0)), b(IpInfo("127.0.0.1", 0));
  a.connectTo(here);
  b.connectTo(here);
  std::string aEnd = a.localAddress().endpointText(), bEnd = b.localAddress().endpointText();

  a.sendBytes("one", 3);
  a.sendBytes("ECHO two", 8);
  b.sendBytes("three", 5);
  ASSERT_TRUE(runUntil([&] { return reg.received.size() == 3; }));
  EXPECT_TRUE(receivedFrom(aEnd, "one"));
  EXPECT_TRUE(receivedFrom(aEnd, "ECHO two"));
  EXPECT_TRUE(receivedFrom(bEnd, "three"));
  EXPECT_EQ(reg.made, 2);
  EXPECT_EQ(l->peerCount(), 2);
  EXPECT_TRUE(reg.pmtu[0]);
  // The connected client only takes datagrams from the address it wrote to.
  EXPECT_EQ(listenerRecvWait(a), "ECHO two");

  Dgram& peerA = *reg.dgrams[0];
  EXPECT_STREQ(peerA.peerEndpoint(), aEnd.c_str());
  EXPECT_STREQ(peerA.peerAddress(), "127.0.0.1");
  EXPECT_STREQ(peerA.myEndpoint(), here.endpointText());
  EXPECT_EQ(std::string(peerA.displayName()),
            "127.0.0.1::" + std::to_string(a.localAddress().port()) + " (UDP)");
  EXPECT_GT(peerA.mtu(), 0);
  EXPECT_EQ(peerA.maxRate(), -1);

  // A completed association passes the filter (QUERY) to the acceptor.
  a.sendBytes("ASSOC", 5);
  ASSERT_TRUE(runUntil([&] { return acceptor.ios.size() == 1; }));
  EXPECT_TRUE(acceptor.ios[0]->hasFlag("requiresQuery"));
}

TEST_F(UdpListenerTest, AnyBoundRepliesLeaveFromTheAddressWrittenTo) {
  // Bound to the IPv4 any-address, but only loopback sources are let in.
  UdpListener l(0, nullptr, false);
  l.setAcceptor(&acceptor);
  l.setClientFilter("+127.0.0.0/8,-");
  l.setListenAddresses("0.0.0.0");
  l.setPort(freePort());
  ASSERT_EQ(l.socketCount(), 1);
  int port = l.sockets()[0]->localAddress().port();

  // Connected clients only take datagrams from the address they wrote to,
  // so an echo arriving at all shows its source.
  UdpDgram one(IpInfo("127.0.0.1", 0)), two(IpInfo("127.0.0.1", 0));
  one.connectTo(IpInfo("127.0.0.1", port));
  two.connectTo(IpInfo("127.0.0.2", port));
  one.sendBytes("ECHO one", 8);
  two.sendBytes("ECHO two", 8);
  ASSERT_TRUE(runUntil([&] { return reg.received.size() == 2; }));
  EXPECT_EQ(listenerRecvWait(one), "ECHO one");
  EXPECT_EQ(listenerRecvWait(two), "ECHO two");

  ASSERT_EQ(reg.dgrams.size(), 2u);
  std::vector<std::string> mine = {reg.dgrams[0]->myEndpoint(), reg.dgrams[1]->myEndpoint()};
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine[0], "127.0.0.1::" + std::to_string(port));
  EXPECT_EQ(mine[1], "127.0.0.2::" + std::to_string(port));
}

TEST_F(UdpListenerTest, RejectedSourcesNeverTakeAPeer) {
  auto l = listenLoopback("-127.0.0.3/32,+");
  const IpInfo& here = l->sockets()[0]->localAddress();
  for (int i = 0; i < 5; i++) sendFrom("127.0.0.3", here, "spoofed");
  sendFrom("127.0.0.1", here, "real");
  ASSERT_TRUE(runUntil([&] { return !reg.received.empty(); }));
  EXPECT_EQ(reg.made, 1);
  EXPECT_EQ(l->peerCount(), 1);
  ASSERT_EQ(reg.received.size(), 1u);
  EXPECT_NE(reg.received[0].find(" real"), std::string::npos);
}

TEST_F(UdpListenerTest, FullTableMakesRoomByDroppingTheOldestPeerWithoutAssociation) {
  auto l = listenLoopback();
  l->setPeerTimeout(600000);  // nobody times out during the test
  const IpInfo& here = l->sockets()[0]->localAddress();
  auto source = [](int i) {
    return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
  };
  // The oldest peer holds an association, the second oldest does not.
  UdpDgram held(IpInfo(source(0).c_str(), 0)), second(IpInfo(source(1).c_str(), 0));
  held.connectTo(here);
  second.connectTo(here);
  held.sendBytes("ASSOC", 5);
  ASSERT_TRUE(runUntil([&] { return acceptor.ios.size() == 1; }));
  second.sendBytes("hi", 2);
  ASSERT_TRUE(runUntil([&] { return reg.made == 2; }));
  // In chunks, so that the socket's queue never overflows.
  for (int i = 2; i < UdpListener::kMaxPeers; i += 50) {
    int end = std::min(i + 50, UdpListener::kMaxPeers);
    for (int j = i; j < end; j++) sendFrom(source(j).c_str(), here, "hi");
    ASSERT_TRUE(runUntil([&] { return reg.made == end; })) << reg.made;
  }
  EXPECT_EQ(l->peerCount(), UdpListener::kMaxPeers);

  // A newcomer gets in; the second oldest made room for it.
  sendFrom(source(UdpListener::kMaxPeers).c_str(), here, "newcomer");
  ASSERT_TRUE(runUntil([&] { return reg.made == UdpListener::kMaxPeers + 1; }));
  EXPECT_EQ(l->peerCount(), UdpListener::kMaxPeers);
  held.sendBytes("again", 5);
  second.sendBytes("back", 4);
  ASSERT_TRUE(runUntil([&] { return reg.received.back().find(" back") != std::string::npos; }));
  EXPECT_TRUE(receivedFrom(held.localAddress().endpointText(), "again"));
  EXPECT_EQ(reg.made, UdpListener::kMaxPeers + 2);  // only the second needed a new peer
  EXPECT_EQ(l->peerCount(), UdpListener::kMaxPeers);
}

TEST_F(UdpListenerTest, OneHostWritingFromManyPortsCannotLockOthersOut) {
  auto l = listenLoopback();
  l->setPeerTimeout(600000);
  const IpInfo& here = l->sockets()[0]->localAddress();
  const int limit = UdpListener::kMaxPeersPerAddress;
  // Every sender stays open, so that no source port comes round twice.
  std::vector<std::unique_ptr<UdpDgram>> kept, flood;
  auto sender = [&](std::vector<std::unique_ptr<UdpDgram>>& into) -> UdpDgram& {
    into.push_back(std::make_unique<UdpDgram>(IpInfo("127.0.0.5", 0)));
    into.back()->connectTo(here);
    return *into.back();
  };
  // Associated peers of the host are kept; the rest take turns.
  for (int i = 0; i < 2; i++) sender(kept).sendBytes("ASSOC", 5);
  ASSERT_TRUE(runUntil([&] { return acceptor.ios.size() == 2; }));
  for (int i = 0; i < 3 * limit; i += 32) {
    for (int j = i; j < i + 32; j++) sender(flood).sendBytes("flood", 5);
    ASSERT_TRUE(runUntil([&] { return reg.made == 2 + i + 32; })) << reg.made;
    EXPECT_LE(l->peerCount(), limit);
  }
  EXPECT_EQ(l->peerCount(), limit);
  for (auto& k : kept) k->sendBytes("still", 5);
  sendFrom("127.0.0.6", here, "other viewer");
  ASSERT_TRUE(
      runUntil([&] { return reg.received.back().find(" other viewer") != std::string::npos; }));
  EXPECT_EQ(l->peerCount(), limit + 1);
  for (auto& k : kept) EXPECT_TRUE(receivedFrom(k->localAddress().endpointText(), "still"));
  EXPECT_EQ(reg.made, 2 + 3 * limit + 1);
}

TEST_F(UdpListenerTest, PeersWithoutAssociationTimeOut) {
  auto l = listenLoopback();
  l->setPeerTimeout(50);
  const IpInfo& here = l->sockets()[0]->localAddress();
  UdpDgram held(IpInfo("127.0.0.1", 0)), idle(IpInfo("127.0.0.1", 0));
  held.connectTo(here);
  idle.connectTo(here);
  held.sendBytes("ASSOC", 5);
  ASSERT_TRUE(runUntil([&] { return reg.made == 1; }));
  idle.sendBytes("hello", 5);
  ASSERT_TRUE(runUntil([&] { return reg.made == 2; }));
  EXPECT_EQ(l->peerCount(), 2);
  // The later peer's time-out comes after the earlier one's: once it is
  // gone, the associated peer has passed its own and stayed.
  ASSERT_TRUE(runUntil([&] { return l->peerCount() == 1; }));
  held.sendBytes("more", 4);
  ASSERT_TRUE(runUntil([&] { return reg.received.size() == 3; }));
  EXPECT_EQ(reg.made, 2);

  // The association ends: the peer goes; its next datagram makes a new one.
  held.sendBytes("IDLE", 4);
  ASSERT_TRUE(runUntil([&] { return l->peerCount() == 0; }));
  held.sendBytes("back", 4);
  ASSERT_TRUE(runUntil([&] { return reg.made == 3; }));
}

TEST_F(UdpListenerTest, RebindEndsEveryPeer) {
  auto l = listenLoopback();
  const IpInfo here = l->sockets()[0]->localAddress();
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(here);
  client.sendBytes("ASSOC", 5);
  ASSERT_TRUE(runUntil([&] { return acceptor.ios.size() == 1; }));

  // The same port again changes nothing.
  l->setPort(here.port());
  EXPECT_TRUE(reg.failures.empty());
  EXPECT_EQ(l->peerCount(), 1);

  l->setPort(freePort());
  ASSERT_EQ(reg.failures.size(), 1u);
  EXPECT_EQ(reg.failures[0], "[DgramAbort] UDP configuration changed");
  EXPECT_EQ(l->peerCount(), 0);
  EXPECT_EQ(l->socketCount(), 1);

  // What an association still holds can no longer send.
  Dgram& old = *reg.dgrams[0];
  EXPECT_EQ(old.mtu(), 0);
  try {
    old.sendBytes("x", 1);
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "UDP configuration changed");
  }
}

TEST_F(UdpListenerTest, WithoutAStackPeersStillTimeOut) {
  setUdpPeerStackCallback(nullptr);
  auto l = listenLoopback();
  l->setPeerTimeout(20);
  sendFrom("127.0.0.1", l->sockets()[0]->localAddress(), "nobody listens");
  ASSERT_TRUE(runUntil([&] { return l->peerCount() == 1; }));
  ASSERT_TRUE(runUntil([&] { return l->peerCount() == 0; }));
}

}  // namespace
}  // namespace io
