#include "kqcore/base/io/UdpDgram.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/UdpParams.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {
namespace {

bool waitReadable(int fd, int ms = iotest::kDeadlineMs) {
  struct pollfd p = {fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The next datagram that the socket hands out, waiting for it.
std::string recvWait(UdpDgram& d, IpInfo* src = nullptr, PktInfo* pi = nullptr) {
  plat::Time end = plat::getMonoTime() + plat::Time(iotest::kDeadlineMs) * 10000;
  while (plat::getMonoTime() < end) {
    if (!waitReadable(d.fd, 200)) continue;
    std::optional<rdr::Bytes> b = d.recvFrom(src, pi);
    if (b) return std::string(reinterpret_cast<const char*>(b->data), size_t(b->length));
  }
  ADD_FAILURE() << "no datagram";
  return "";
}

void sendText(Dgram& d, const std::string& s) {
  d.sendBytes(s.data(), int(s.size()));
}

void sendTextTo(UdpDgram& d, const std::string& s, const IpInfo& dest,
                const PktInfo* pi = nullptr) {
  rdr::Bytes b{int(s.size()), reinterpret_cast<const uint8_t*>(s.data())};
  d.sendTo(1, &b, dest, pi);
}

// Sets an int parameter for the scope.
class ScopedParam {
 public:
  ScopedParam(plat::IntParameter& p, const char* v) : p_(p) {
    EXPECT_TRUE(p_.setParam(v, plat::kPriorityPreference));
  }
  ~ScopedParam() { p_.unsetParam(plat::kPriorityPreference, true); }

 private:
  plat::IntParameter& p_;
};

class UdpDgramFamilyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpDgramFamilyTest, SendReceiveReplyAndNames) {
  const char* loop = GetParam();
  UdpDgram server(IpInfo(loop, 0));
  UdpDgram client(IpInfo(loop, 0));
  EXPECT_EQ(client.peer(), nullptr);
  EXPECT_EQ(client.peerEndpoint(), nullptr);
  EXPECT_EQ(client.peerAddress(), nullptr);

  const IpInfo& there = server.localAddress();
  client.connectTo(there);
  EXPECT_STREQ(client.peerEndpoint(), there.endpointText());
  EXPECT_STREQ(client.resolvedPeerEndpoint(), there.endpointText());
  EXPECT_STREQ(client.peerAddress(), there.addressText());
  EXPECT_STREQ(client.myEndpoint(), client.localAddress().endpointText());
  std::string bare = std::string(loop);
  EXPECT_EQ(std::string(client.displayName()),
            bare + "::" + std::to_string(there.port()) + " (UDP)");

  // Eight ranges: more than fit on the stack.
  std::string parts[8] = {"a", "bc", "", "def", "g", "hi", "j", "klm"};
  rdr::Bytes ranges[8];
  std::string whole;
  for (int i = 0; i < 8; i++) {
    ranges[i] = {int(parts[i].size()), reinterpret_cast<const uint8_t*>(parts[i].data())};
    whole += parts[i];
  }
  client.send(8, ranges);
  IpInfo src;
  EXPECT_EQ(recvWait(server, &src), whole);
  EXPECT_TRUE(src == client.localAddress());

  sendTextTo(server, "reply", src);
  EXPECT_EQ(recvWait(client), "reply");

  // A host name names the peer.
  UdpDgram named(IpInfo(loop, 0));
  named.connectTo(there, "localhost");
  std::string port = std::to_string(there.port());
  EXPECT_EQ(std::string(named.peerEndpoint()), "localhost::" + port);
  EXPECT_EQ(std::string(named.displayName()), "localhost::" + port + " (UDP)");
  EXPECT_STREQ(named.resolvedPeerEndpoint(), there.endpointText());

  // Over a descriptor handed over by someone else, the peer is read back.
  int fd = ::socket(there.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, there.sockAddr(), socklen_t(there.sockAddrLen())), 0);
  UdpDgram adopted(fd);
  ASSERT_NE(adopted.peer(), nullptr);
  EXPECT_TRUE(*adopted.peer() == there);
  sendText(adopted, "adopted");
  EXPECT_EQ(recvWait(server), "adopted");
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpDgramFamilyTest, ::testing::Values("127.0.0.1", "::1"));

TEST(UdpDgramTest, DatagramThatFillsTheBufferIsDeliveredWhole) {
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(server.localAddress());
  ASSERT_EQ(server.recvBufferSize(), UdpDgram::kInitialRecvBuffer);

  std::string full(UdpDgram::kInitialRecvBuffer, 'f');
  full[0] = 'F';
  full.back() = 'L';
  sendText(client, full);
  EXPECT_EQ(recvWait(server), full);
  EXPECT_EQ(server.recvBufferSize(), UdpDgram::kInitialRecvBuffer);
}

TEST(UdpDgramTest, OversizedDatagramIsDiscardedAndReportedNotCut) {
  iotest::ScopedLog log("UdpDgram:iotest:100");
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(server.localAddress());

  std::string big(5000, 'b');
  sendText(client, big);
  sendText(client, "after");
  // The cut datagram never reaches the caller; the one after it does.
  EXPECT_EQ(recvWait(server), "after");
  EXPECT_EQ(iotest::CaptureDest::instance().count("UdpDgram",
                                                  "discarding truncated datagram of length 5000"),
            1);
  // The buffer now holds a datagram of that size.
  EXPECT_EQ(server.recvBufferSize(), 5000);
  sendText(client, big);
  EXPECT_EQ(recvWait(server), big);
}

TEST(UdpDgramTest, BufferIsSizedFromTheMaximumReceiveSize) {
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(server.localAddress());
  server.raiseMaxRecvSize(9000);
  server.raiseMaxRecvSize(100);  // never lowered
  EXPECT_EQ(server.maxRecvSize(), 9000);
  EXPECT_EQ(server.recvBufferSize(), 9000);
  std::string big(9000, 'x');
  sendText(client, big);
  EXPECT_EQ(recvWait(server), big);
}

TEST(UdpDgramTest, EmptyDatagramIsNeverReturned) {
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(server.localAddress());
  client.send(0, nullptr);
  sendText(client, "next");
  EXPECT_EQ(recvWait(server), "next");
}

TEST(UdpDgramTest, DestinationRules) {
  UdpDgram v4(IpInfo("127.0.0.1", 0));
  UdpDgram v6(IpInfo("::1", 0));
  UdpDgram target(IpInfo("127.0.0.1", 0));
  struct Case {
    UdpDgram* socket;
    const char* addr;
    int port;
    const char* error;  // null: sent
  } cases[] = {
      {&v4, "224.0.0.1", 5000, "Bad UDP address 224.0.0.1::5000"},
      {&v4, "239.255.255.250", 5000, "Bad UDP address 239.255.255.250::5000"},
      {&v6, "ff02::1", 5000, "Bad UDP address [ff02::1]::5000"},
      {&v4, "127.0.0.1", 1023, "Bad UDP port 127.0.0.1::1023"},
      {&v4, "127.0.0.1", 1024, nullptr},
      {&v4, "127.0.0.1", target.localAddress().port(), nullptr},
  };
  for (const Case& c : cases) {
    IpInfo dest(c.addr, c.port);
    try {
      sendTextTo(*c.socket, "x", dest);
      EXPECT_EQ(c.error, nullptr) << c.addr;
    } catch (plat::Exception& e) {
      ASSERT_NE(c.error, nullptr) << e.str();
      EXPECT_STREQ(e.str(), c.error);
    }
  }
  EXPECT_EQ(recvWait(target), "x");

  try {
    sendText(v4, "x");
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "send(): UDP socket not connected");
  }
  try {
    v4.connectTo(IpInfo("224.0.0.1", 5000));
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Bad UDP address 224.0.0.1::5000");
  }
  v4.connectTo(target.localAddress());
  try {
    sendTextTo(v4, "x", IpInfo("127.0.0.1", 4000));
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "send(): UDP socket connected to another peer");
  }
  sendTextTo(v4, "to peer", target.localAddress());
  EXPECT_EQ(recvWait(target), "to peer");
}

TEST(UdpDgramTest, PacketInfoGivesTheLocalAddress) {
  for (const char* loop : {"127.0.0.1", "::1"}) {
    UdpDgram server(IpInfo(loop, 0));
    EXPECT_FALSE(server.pktInfoEnabled());
    server.setPktInfoEnabled(true);
    EXPECT_TRUE(server.pktInfoEnabled());
    UdpDgram client(IpInfo(loop, 0));
    client.connectTo(server.localAddress());
    sendText(client, "hello");

    IpInfo src;
    PktInfo pi;
    EXPECT_EQ(recvWait(server, &src, &pi), "hello");
    ASSERT_EQ(pi.family(), server.localAddress().family()) << loop;
    IpInfo local(pi, server.localAddress().port());
    EXPECT_TRUE(local == server.localAddress()) << local.endpointText();

    // Packet information naming the socket's own address is accepted.
    sendTextTo(server, "back", src, &pi);
    EXPECT_EQ(recvWait(client), "back");

    server.setPktInfoEnabled(false);
    EXPECT_FALSE(server.pktInfoEnabled());
    sendText(client, "plain");
    EXPECT_EQ(recvWait(server, &src), "plain");
  }

  // A socket bound to one address cannot answer from another.
  UdpDgram bound(IpInfo("127.0.0.1", 0));
  bound.setPktInfoEnabled(true);
  UdpDgram other(IpInfo("127.0.0.1", 0));
  PktInfo elsewhere;
  struct in_pktinfo raw {};
  raw.ipi_addr.s_addr = htonl(0x7f000002);
  elsewhere.set(AF_INET, &raw, sizeof raw);
  try {
    sendTextTo(bound, "x", other.localAddress(), &elsewhere);
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "send(): UDP socket bound to different address");
  }
}

TEST(UdpDgramTest, LossRateAndSendLimit) {
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram plain(IpInfo("127.0.0.1", 0));
  plain.connectTo(server.localAddress());
  UdpDgram sender(IpInfo("127.0.0.1", 0));
  {
    ScopedParam loss(udpLossRateParam(), "100");
    UdpDgram lossy(IpInfo("127.0.0.1", 0));
    lossy.connectTo(server.localAddress());
    sendText(lossy, "lost");  // counts as sent
    sendText(plain, "marker");
    EXPECT_EQ(recvWait(server), "marker");

    // Incoming datagrams are dropped too: readable, yet nothing comes out.
    UdpDgram lossyIn(IpInfo("127.0.0.1", 0));
    sendTextTo(sender, "in", lossyIn.localAddress());
    ASSERT_TRUE(waitReadable(lossyIn.fd));
    EXPECT_FALSE(lossyIn.receive());
    EXPECT_FALSE(waitReadable(lossyIn.fd, 0));
  }
  {
    ScopedParam limit(udpMtuParam(), "1200");
    UdpDgram limited(IpInfo("127.0.0.1", 0));
    limited.connectTo(server.localAddress());
    sendText(limited, std::string(1201, 'o'));
    sendText(limited, std::string(1200, 'k'));
    EXPECT_EQ(recvWait(server), std::string(1200, 'k'));
  }
  // Taken at creation: a socket made with the defaults loses nothing.
  UdpDgram later(IpInfo("127.0.0.1", 0));
  later.connectTo(server.localAddress());
  sendText(later, std::string(1500, 'z'));
  EXPECT_EQ(recvWait(server), std::string(1500, 'z'));
}

TEST(UdpDgramTest, ConnectedSocketLearnsThePeerIsGone) {
  int deadPort;
  {
    UdpDgram gone(IpInfo("127.0.0.1", 0));
    deadPort = gone.localAddress().port();
  }
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(IpInfo("127.0.0.1", deadPort));
  sendText(client, "anyone?");
  struct pollfd p = {client.fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, iotest::kDeadlineMs), 0);
  try {
    client.receive();
    ADD_FAILURE() << "no error";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), ECONNREFUSED);
    EXPECT_NE(std::string(e.str()).find("recvfrom()"), std::string::npos);
  }
}

TEST(UdpDgramTest, PayloadMtu) {
  UdpDgram v4(IpInfo("127.0.0.1", 0));
  UdpDgram v6(IpInfo("::1", 0));
  // No route to ask: the fixed fallbacks.
  EXPECT_EQ(v4.mtu(), 972);
  EXPECT_EQ(v6.mtu(), 1232);
  EXPECT_EQ(v4.mtuTowards(nullptr), 972);
  UdpDgram server(IpInfo("127.0.0.1", 0));
  v4.connectTo(server.localAddress());
  EXPECT_GT(v4.mtu(), 0);
  EXPECT_EQ(v4.maxRate(), -1);
}

// Throws from its first call; counts every call.
class ThrowingHandler : public DgramHandler {
 public:
  void dgramReadable(Dgram* d) override {
    calls++;
    while (std::optional<rdr::Bytes> b = d->receive())
      got.append(reinterpret_cast<const char*>(b->data), size_t(b->length));
    if (calls == 1) throw plat::Exception("handler failed");
  }
  int calls = 0;
  std::string got;
};

TEST(FdDgramTest, HandlerErrorsAreLoggedAndReadinessGoesOn) {
  iotest::ScopedLog log("FdDgram:iotest:100");
  FdSelectManager mgr;
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(server.localAddress());
  ThrowingHandler h;
  server.setHandler(&h);
  int one = 1;
  server.setAttachment(&one);
  EXPECT_EQ(server.attachment(), &one);

  sendText(client, "one");
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return h.calls >= 1; }));
  EXPECT_EQ(iotest::CaptureDest::instance().count("FdDgram", "Read error: handler failed"), 1);
  sendText(client, "two");
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return h.got == "onetwo"; }));
  EXPECT_EQ(h.calls, 2);

  // Without a handler the socket is no longer watched: a datagram waiting
  // on it neither reaches the old handler nor ends the loop's wait.
  server.setHandler(nullptr);
  EXPECT_FALSE(mgr.isRegistered(&server));
  EXPECT_FALSE(mgr.wantsRead(&server));
  sendText(client, "three");
  ASSERT_TRUE(waitReadable(server.fd));
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_EQ(h.calls, 2);
}

TEST(FdDgramTest, LoopPassAfterASocketIsDestroyedWithDataWaiting) {
  FdSelectManager mgr;
  UdpDgram client(IpInfo("127.0.0.1", 0));
  ThrowingHandler h;
  h.calls = 1;  // never throws
  {
    auto server = std::make_unique<UdpDgram>(IpInfo("127.0.0.1", 0));
    client.connectTo(server->localAddress());
    server->setHandler(&h);
    EXPECT_TRUE(mgr.wantsRead(server.get()));
    sendText(client, "late");
    ASSERT_TRUE(waitReadable(server->fd));
  }
  // The loop must no longer look at the freed socket.
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_EQ(h.calls, 1);
}

}  // namespace
}  // namespace io
