/*
 * Drives real UDP sockets over the IPv4 and IPv6 loopback and compares the bytes, addresses, error
 * texts and log lines that come out. Sockets are bound to port 0, and the port the kernel picked
 * is read back through localAddress(). Text goes out with sendText or sendTextTo and is fetched
 * with recvWait; one thread does both, so datagrams sit in the receiver's socket queue until they
 * are read. A drop or discard is shown by sending a second datagram behind the first and requiring
 * that it comes out first. Tests with an FdSelectManager attach a handler and run the event loop
 * instead of reading directly.
 */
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

// A pending socket error also counts as readable, because poll reports POLLERR whether it was
// asked for or not. With `ms` 0 this is a probe that returns at once.
bool waitReadable(int fd, int ms = iotest::kDeadlineMs) {
  struct pollfd p = {fd, POLLIN, 0};
  int n;
  do {
    // A signal restarts the wait with the full time, so the total may exceed `ms`.
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The next datagram that the socket hands out, waiting for it.
std::string recvWait(UdpDgram& d, IpInfo* src = nullptr, PktInfo* pi = nullptr) {
  // One deadline covers all rounds of the loop, so datagrams that are read but not handed out
  // cannot extend the wait.
  plat::Time end = plat::getMonoTime() + plat::Time(iotest::kDeadlineMs) * 10000;
  while (plat::getMonoTime() < end) {
    // Datagrams of a batch already read wait in the socket object.
    if (!d.hasBufferedDatagrams() && !waitReadable(d.fd, 200)) continue;
    // A readable socket may still yield nothing, for instance when the datagram was oversized and
    // discarded, so an empty result goes round again instead of failing.
    std::optional<rdr::Bytes> b = d.recvFrom(src, pi);
    // The bytes stay valid only until the next receive, hence the copy into a string.
    if (b) return std::string(reinterpret_cast<const char*>(b->data), size_t(b->length));
  }
  // This failure does not stop the test. The empty string returned after it cannot be mistaken for
  // a datagram, as empty ones are not handed out.
  ADD_FAILURE() << "no datagram";
  return "";
}

// Needs a connected socket, since no destination is passed.
void sendText(Dgram& d, const std::string& s) {
  d.sendBytes(s.data(), int(s.size()));
}

void sendTextTo(UdpDgram& d, const std::string& s, const IpInfo& dest,
                const PktInfo* pi = nullptr) {
  // The range points into the string's own storage and is used only during the call.
  rdr::Bytes b{int(s.size()), reinterpret_cast<const uint8_t*>(s.data())};
  d.sendTo(1, &b, dest, pi);
}

// Sets an int parameter for the scope.
class ScopedParam {
 public:
  // Sockets take the loss rate and the datagram limit when they are constructed, so the scope must
  // be opened before the socket it is meant for.
  ScopedParam(plat::IntParameter& p, const char* v) : p_(p) {
    EXPECT_TRUE(p_.setParam(v, plat::kPriorityPreference));
  }
  // Withdraws the value at the priority it was set with, so that sockets created in later tests
  // are not affected.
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
  // Without a host name the display name uses the plain address, with no brackets for IPv6: "::1"
  // and port 5000 give "::1::5000 (UDP)".
  std::string bare = std::string(loop);
  EXPECT_EQ(std::string(client.displayName()),
            bare + "::" + std::to_string(there.port()) + " (UDP)");

  // Eight ranges: more than fit on the stack.
  std::string parts[8] = {"a", "bc", "", "def", "g", "hi", "j", "klm"};
  rdr::Bytes ranges[8];
  // The parts join to "abcdefghijklm", 13 bytes; the third one is empty and must neither end the
  // datagram early nor shift what follows.
  std::string whole;
  for (int i = 0; i < 8; i++) {
    ranges[i] = {int(parts[i].size()), reinterpret_cast<const uint8_t*>(parts[i].data())};
    whole += parts[i];
  }
  client.send(8, ranges);
  IpInfo src;
  EXPECT_EQ(recvWait(server, &src), whole);
  EXPECT_TRUE(src == client.localAddress());

  // The source address just received serves as the destination. The client is connected, so the
  // kernel passes it the reply only because it comes from the server's own address.
  sendTextTo(server, "reply", src);
  EXPECT_EQ(recvWait(client), "reply");

  // A host name names the peer.
  UdpDgram named(IpInfo(loop, 0));
  // The name is only a label: the destination is still `there`, and the resolved endpoint keeps
  // showing the numeric address.
  named.connectTo(there, "localhost");
  std::string port = std::to_string(there.port());
  EXPECT_EQ(std::string(named.peerEndpoint()), "localhost::" + port);
  EXPECT_EQ(std::string(named.displayName()), "localhost::" + port + " (UDP)");
  EXPECT_STREQ(named.resolvedPeerEndpoint(), there.endpointText());

  // Over a descriptor handed over by someone else, the peer is read back.
  int fd = ::socket(there.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, there.sockAddr(), socklen_t(there.sockAddrLen())), 0);
  // The object owns the descriptor from here on, so the test does not close it.
  UdpDgram adopted(fd);
  ASSERT_NE(adopted.peer(), nullptr);
  EXPECT_TRUE(*adopted.peer() == there);
  sendText(adopted, "adopted");
  EXPECT_EQ(recvWait(server), "adopted");
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpDgramFamilyTest, ::testing::Values("127.0.0.1", "::1"));

// The boundary case: 2048 bytes in a 2048-byte buffer are not a truncation, so the datagram is
// delivered and the buffer does not grow.
TEST(UdpDgramTest, DatagramThatFillsTheBufferIsDeliveredWhole) {
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(server.localAddress());
  ASSERT_EQ(server.recvBufferSize(), UdpDgram::kInitialRecvBuffer);

  std::string full(UdpDgram::kInitialRecvBuffer, 'f');
  // Distinct first and last bytes make a shifted or shortened copy visible.
  full[0] = 'F';
  full.back() = 'L';
  sendText(client, full);
  EXPECT_EQ(recvWait(server), full);
  EXPECT_EQ(server.recvBufferSize(), UdpDgram::kInitialRecvBuffer);
}

TEST(UdpDgramTest, OversizedDatagramIsDiscardedAndReportedNotCut) {
  // The discard is logged at debug level, so the capture needs a level as high as 100.
  iotest::ScopedLog log("UdpDgram:iotest:100");
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(server.localAddress());

  // 5000 bytes do not fit the initial 2048, so the first copy is lost and only teaches the socket
  // the size it needs.
  std::string big(5000, 'b');
  sendText(client, big);
  sendText(client, "after");
  // The cut datagram never reaches the caller; the one after it does.
  EXPECT_EQ(recvWait(server), "after");
  // The logged length is the real one, 5000, not the 2048 bytes that fitted.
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
  // Raising the size beforehand lets the first 9000-byte datagram through, with none lost to learn
  // its size.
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
  // Zero ranges still send a datagram, one with no payload. The receiver has to consume it without
  // returning it, or "next" would not be the first result.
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
    // Ports 1023 and 1024 sit on either side of the limit. Nothing needs to listen on 1024,
    // because an unconnected send is done once the datagram has left.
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
    // Sends with an explicit destination have not connected the socket, so a send without one is
    // still refused.
    sendText(v4, "x");
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "send(): UDP socket not connected");
  }
  try {
    // The refusal leaves the socket usable and unconnected; the connect to `target` below relies
    // on that.
    v4.connectTo(IpInfo("224.0.0.1", 5000));
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Bad UDP address 224.0.0.1::5000");
  }
  v4.connectTo(target.localAddress());
  try {
    // Port 4000 passes the address and port rules, so the refusal comes from the comparison with
    // the connected peer.
    sendTextTo(v4, "x", IpInfo("127.0.0.1", 4000));
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "send(): UDP socket connected to another peer");
  }
  // Naming the connected peer explicitly is allowed.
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
    // Packet information carries an address but no port, so the port is supplied to make the two
    // endpoints comparable.
    IpInfo local(pi, server.localAddress().port());
    EXPECT_TRUE(local == server.localAddress()) << local.endpointText();

    // Packet information naming the socket's own address is accepted.
    sendTextTo(server, "back", src, &pi);
    EXPECT_EQ(recvWait(client), "back");

    server.setPktInfoEnabled(false);
    EXPECT_FALSE(server.pktInfoEnabled());
    sendText(client, "plain");
    // Only the source is asked for here: requesting packet information while it is switched off is
    // a fatal assertion.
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
  // Created before any parameter is changed, so this sender drops nothing and a loss further down
  // must come from the receiving socket.
  UdpDgram sender(IpInfo("127.0.0.1", 0));
  {
    ScopedParam loss(udpLossRateParam(), "100");
    UdpDgram lossy(IpInfo("127.0.0.1", 0));
    lossy.connectTo(server.localAddress());
    sendText(lossy, "lost");  // counts as sent
    // Had "lost" gone out, it would be queued ahead of the marker and recvWait would return it
    // first.
    sendText(plain, "marker");
    EXPECT_EQ(recvWait(server), "marker");

    // Incoming datagrams are dropped too: readable, yet nothing comes out.
    UdpDgram lossyIn(IpInfo("127.0.0.1", 0));
    sendTextTo(sender, "in", lossyIn.localAddress());
    ASSERT_TRUE(waitReadable(lossyIn.fd));
    EXPECT_FALSE(lossyIn.receive());
    // The dropped datagram was taken off the socket, not left waiting; otherwise the event loop
    // would keep waking for it.
    EXPECT_FALSE(waitReadable(lossyIn.fd, 0));
  }
  {
    ScopedParam limit(udpMtuParam(), "1200");
    UdpDgram limited(IpInfo("127.0.0.1", 0));
    limited.connectTo(server.localAddress());
    // One byte above the limit is dropped without an error, while exactly 1200 bytes pass and
    // arrive first.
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
    // The port is free again once the scope closes the socket, so a datagram sent to it finds no
    // listener.
    deadPort = gone.localAddress().port();
  }
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(IpInfo("127.0.0.1", deadPort));
  // The send itself succeeds. The refusal comes back as an ICMP message, which the kernel holds as
  // an error on the connected socket until the next call on it.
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
  // The loopback MTU differs between machines, so only its sign is checked.
  EXPECT_GT(v4.mtu(), 0);
  EXPECT_EQ(v4.maxRate(), -1);
}

// Throws from its first call; counts every call.
class ThrowingHandler : public DgramHandler {
 public:
  // Drains the socket before throwing, so the error leaves no datagram behind that would cause a
  // further call and upset the count.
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
  // Declared before the sockets, so the manager outlives them when the test ends.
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
  // The second datagram reaches the same handler, so its exception neither ended the loop nor
  // removed the socket from it.
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return h.got == "onetwo"; }));
  EXPECT_EQ(h.calls, 2);

  // Without a handler the socket is no longer watched: a datagram waiting
  // on it neither reaches the old handler nor ends the loop's wait.
  server.setHandler(nullptr);
  EXPECT_FALSE(mgr.isRegistered(&server));
  EXPECT_FALSE(mgr.wantsRead(&server));
  sendText(client, "three");
  // Makes sure the datagram has arrived, so that the idle pass below shows an unwatched socket and
  // not an empty one.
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
    // Held by pointer in an inner scope, so the socket is destroyed while the manager and the
    // handler still exist.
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

// Datagrams of the sizes `sizeOf` gives, each of two ranges; mixed sizes by
// default.
struct DatagramSet {
  // `sizeOf` must give at least 1, because the first byte is overwritten and forms a range of its
  // own. The default gives 1 for datagram 0, whose second range is then empty.
  explicit DatagramSet(
      int n, int (*sizeOf)(int) = [](int i) { return 1 + (i * 37) % 900; }) {
    for (int i = 0; i < n; i++) {
      std::string body(size_t(sizeOf(i)), char('a' + i % 26));
      // The letters repeat after 26 datagrams; the index in the first byte keeps datagrams 0 and
      // 26 apart even at equal size.
      body[0] = char(i);
      bodies.push_back(body);
    }
    // Ranges are taken only once all bodies are in place: a growing vector moves its strings, and
    // a short string keeps its bytes inside the object. The same holds for `outs`, which points
    // into `ranges`. A copy of the set would still point into the original.
    for (const std::string& b : bodies) {
      ranges.push_back({1, reinterpret_cast<const uint8_t*>(b.data())});
      ranges.push_back({int(b.size()) - 1, reinterpret_cast<const uint8_t*>(b.data()) + 1});
    }
    // Two ranges belong to each datagram, so datagram 3 uses ranges 6 and 7.
    for (size_t i = 0; i < bodies.size(); i++) outs.push_back({2, &ranges[2 * i]});
  }
  std::vector<std::string> bodies;
  std::vector<rdr::Bytes> ranges;
  std::vector<DgramOut> outs;
};

TEST(UdpDgramBatchTest, BatchesArriveWholeAndInOrder) {
  UdpDgram server(IpInfo("127.0.0.1", 0));
  // A whole batch is queued before the first datagram is read, up to 150 of 1000 bytes, so the
  // server asks for a larger socket buffer.
  server.setBufferSizes();
  UdpDgram client(IpInfo("127.0.0.1", 0));
  // Not connected yet: there is no peer to send to.
  DatagramSet one(1);
  EXPECT_THROW(client.sendBatch(1, one.outs.data()), plat::Exception);
  client.connectTo(server.localAddress());

  // Larger than the biggest datagram below, 1472 bytes, so none is discarded as truncated.
  server.raiseMaxRecvSize(1500);
  // Runs of one size go out as one and may come back as one: each datagram
  // must still come out on its own, whole and in order.
  struct Case {
    const char* what;
    int count;
    int (*sizeOf)(int);
  };
  // The counts aim at the send limits. 133 datagrams need more than one call of 64; 29 of 1472
  // bytes and one of 7 make 42695 bytes, within a run's 65000; 150 equal ones exceed the 64 of a
  // run; and every tenth datagram of 20 bytes interrupts runs of nine.
  const Case cases[] = {
      {"mixed sizes", UdpDgram::kSendBatch * 2 + 5, [](int i) { return 1 + (i * 37) % 900; }},
      {"one size, a shorter last", 30, [](int i) { return i == 29 ? 7 : 1472; }},
      {"one size, more than a run holds", 150, [](int) { return 1000; }},
      {"runs broken by other sizes", 40, [](int i) { return i % 10 == 9 ? 20 : 1200; }},
  };
  for (const Case& c : cases) {
    DatagramSet set(c.count, c.sizeOf);
    // A full local queue would end the batch early with a smaller count, so equality shows that
    // all of it was accepted.
    EXPECT_EQ(client.sendBatch(int(set.outs.size()), set.outs.data()), int(set.outs.size()));
    for (size_t i = 0; i < set.bodies.size(); i++) {
      IpInfo src;
      ASSERT_EQ(recvWait(server, &src), set.bodies[i]) << c.what << ", datagram " << i;
      EXPECT_TRUE(src == client.localAddress());
    }
    // No remainder of a batch or of a run handed over as one may be left after the last datagram.
    EXPECT_FALSE(server.hasBufferedDatagrams()) << c.what;
  }
}

TEST(UdpDgramBatchTest, UnconnectedBatchesFollowTheDestinationRules) {
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram other(IpInfo("127.0.0.1", 0));
  UdpDgram sender(IpInfo("127.0.0.1", 0));
  DatagramSet set(3);
  struct Case {
    const char* what;
    IpInfo dest;
    const char* error;
  };
  const Case cases[] = {
      {"low port", IpInfo("127.0.0.1", 1000), "Bad UDP port"},
      {"multicast", IpInfo("224.0.0.1", 5000), "Bad UDP address"},
  };
  for (const Case& c : cases) {
    try {
      sender.sendBatchTo(3, set.outs.data(), c.dest, nullptr);
      ADD_FAILURE() << c.what << ": sent";
    } catch (plat::Exception& e) {
      EXPECT_NE(std::string(e.str()).find(c.error), std::string::npos) << c.what << ": " << e.str();
    }
  }
  // The failed batches leave the socket usable: all three datagrams now go out without a
  // connection.
  EXPECT_EQ(sender.sendBatchTo(3, set.outs.data(), server.localAddress(), nullptr), 3);
  for (const std::string& b : set.bodies) EXPECT_EQ(recvWait(server), b);
  // A connected socket sends to its peer only.
  sender.connectTo(server.localAddress());
  EXPECT_THROW(sender.sendBatchTo(3, set.outs.data(), other.localAddress(), nullptr),
               plat::Exception);
}

TEST(UdpDgramBatchTest, EveryDatagramOfABatchKeepsItsOwnSender) {
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram a(IpInfo("127.0.0.1", 0)), b(IpInfo("127.0.0.1", 0));
  a.connectTo(server.localAddress());
  b.connectTo(server.localAddress());
  // The senders alternate, giving "a0", "b1", "a2" and so on, so neighbours in a receive batch
  // have different source addresses.
  for (int i = 0; i < 6; i++)
    sendText(i % 2 ? b : a, std::string(i % 2 ? "b" : "a") + char('0' + i));
  ASSERT_TRUE(waitReadable(server.fd));
  for (int i = 0; i < 6; i++) {
    IpInfo src;
    std::string got = recvWait(server, &src);
    ASSERT_EQ(got.size(), 2u);
    // The letter in the payload tells which socket sent the datagram, and the reported source must
    // be that socket's address and not a neighbour's.
    EXPECT_TRUE(src == (got[0] == 'b' ? b : a).localAddress()) << got;
  }
}

TEST(UdpDgramBatchTest, RaisingTheReceiveSizeKeepsTheDatagramHandedOut) {
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(server.localAddress());
  std::string first(1000, 'x'), second(1200, 'y');
  sendText(client, first);
  sendText(client, second);
  ASSERT_TRUE(waitReadable(server.fd));
  std::optional<rdr::Bytes> got;
  for (int i = 0; i < 100 && !got; i++) got = server.receive();
  ASSERT_TRUE(got);
  // A handler that learns a larger path MTU raises the size while it still
  // reads this datagram.
  server.raiseMaxRecvSize(9000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data), size_t(got->length)), first);
  // The second datagram may already have been read with the first, and raising the size must not
  // lose it either.
  EXPECT_EQ(recvWait(server), second);
  std::string big(9000, 'z');
  sendText(client, big);
  EXPECT_EQ(recvWait(server), big);
}

// Takes one datagram per readiness, as a peer with a batch limit of one.
struct OneAtATime : DgramHandler {
  void dgramReadable(Dgram* d) override {
    // The bytes are copied into a string because the next receive may reuse their buffer.
    if (std::optional<rdr::Bytes> b = d->receive())
      got.emplace_back(reinterpret_cast<const char*>(b->data), size_t(b->length));
  }
  std::vector<std::string> got;
};

TEST(UdpDgramBatchTest, WhatAHandlerLeavesIsOfferedAgain) {
  FdSelectManager mgr;
  UdpDgram server(IpInfo("127.0.0.1", 0));
  UdpDgram client(IpInfo("127.0.0.1", 0));
  client.connectTo(server.localAddress());
  OneAtATime h;
  server.setHandler(&h);
  // All ten are sent before the loop runs, so a single batch can take them off the socket while
  // the handler accepts only one per call.
  for (int i = 0; i < 10; i++) sendText(client, std::to_string(i));
  ASSERT_TRUE(waitReadable(server.fd));
  // The first readiness reads them all from the socket; the rest come
  // without the socket being readable again.
  plat::Time end = plat::getMonoTime() + plat::Time(iotest::kDeadlineMs) * 10000;
  while (h.got.size() < 10 && plat::getMonoTime() < end) mgr.processEvents(100);
  ASSERT_EQ(h.got.size(), 10u);
  // Offering the remainder again must neither repeat a datagram nor change the order.
  for (int i = 0; i < 10; i++) EXPECT_EQ(h.got[size_t(i)], std::to_string(i));
  // The handler is declared after the server and so is destroyed first; detaching it keeps the
  // server from holding a pointer to a dead object.
  server.setHandler(nullptr);
}

}  // namespace
}  // namespace io
