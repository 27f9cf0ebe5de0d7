/*
 * Checks names, the loopback flag, failure handling and error texts of io::TcpIo against real
 * sockets. Most tests build a Pair, whose server end is the transport under test, and compare its
 * answers with addresses read from the plain descriptors. Where transports are made, the event
 * loop is declared first, so that it outlives them.
 */
#include "kqcore/base/io/TcpIo.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <memory>
#include <string>

#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/io/TcpTestUtil_test.h"
#include "kqcore/base/loc/LocaleSetter.h"

namespace {

using tcptest::connectTo;

// A connected pair over loopback: the server end as a TcpIo, the client end
// as a plain descriptor.
struct Pair {
  // Listens, connects and accepts in one thread. Port 0 in listenAddr lets the system choose, so
  // the real port is read back through bound and put into target; connectAddr therefore supplies
  // only the address, and its own port is overwritten.
  explicit Pair(const io::IpInfo& listenAddr, const io::IpInfo* connectAddr = nullptr) {
    listenFd = io::createTcpListenSocket(listenAddr);
    io::IpInfo bound(listenFd, true);
    io::IpInfo target = connectAddr ? *connectAddr : bound;
    target.setPort(bound.port());
    // Connecting before accepting works because the kernel queues the connection on the listening
    // socket until acceptTcpSocket takes it.
    client = connectTo(target);
    int s = io::acceptTcpSocket(listenFd);
    EXPECT_GE(s, 0);
    server = new io::TcpIo(s, true, false);
  }
  ~Pair() {
    server->shutdown(false, false);
    if (client >= 0) ::close(client);
    ::close(listenFd);
  }
  int listenFd = -1;
  int client = -1;
  io::TcpIo* server = nullptr;
};

TEST(TcpIoTest, NamesBothEndsFromTheSocket) {
  io::FdSelectManager loop;
  Pair p(io::IpInfo(0, true, AF_INET));
  io::IpInfo clientAddr(p.client, true);
  io::IpInfo serverAddr(p.listenFd, true);

  EXPECT_EQ(std::string(p.server->peerAddress()), "127.0.0.1");
  // The server's peer port is the client's own local port, so it is read from the client
  // descriptor.
  EXPECT_EQ(std::string(p.server->resolvedPeerEndpoint()),
            "127.0.0.1::" + std::to_string(clientAddr.port()));
  EXPECT_EQ(std::string(p.server->peerEndpoint()), p.server->resolvedPeerEndpoint());
  EXPECT_EQ(std::string(p.server->myEndpoint()), "127.0.0.1::" + std::to_string(serverAddr.port()));
  EXPECT_EQ(std::string(p.server->displayName()),
            "127.0.0.1::" + std::to_string(clientAddr.port()) + " (TCP)");

  // Reads the option back from the socket to prove that constructing an established transport
  // turned it on.
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(p.server->fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
}

TEST(TcpIoTest, PeerNameShowsInDisplayAndEndpointButNotResolved) {
  io::FdSelectManager loop;
  Pair p(io::IpInfo(0, true, AF_INET));
  int port = io::IpInfo(p.client, true).port();
  // Also fills the cached display name, so the next check fails if setPeerName does not drop it.
  std::string before = p.server->displayName();
  p.server->setPeerName("myhost");
  EXPECT_EQ(std::string(p.server->displayName()), "myhost::" + std::to_string(port) + " (TCP)");
  EXPECT_EQ(std::string(p.server->peerEndpoint()), "myhost::" + std::to_string(port));
  EXPECT_EQ(std::string(p.server->resolvedPeerEndpoint()), "127.0.0.1::" + std::to_string(port));
  // A null name differs from "myhost", so the caches are dropped again and the numeric text
  // returns.
  p.server->setPeerName(nullptr);
  EXPECT_EQ(std::string(p.server->displayName()), before);
}

struct LoopbackCase {
  const char* name;
  const char* listen;   // numeric listen address
  const char* connect;  // numeric address the client connects to
  bool ipv6;
  bool serverSecure;
  bool clientSecure;
};

void PrintTo(const LoopbackCase& c, std::ostream* os) {
  *os << c.name;
}

class TcpIoSecureTest : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(TcpIoSecureTest, SecureTransportOnlyWhenBothEndsAreLoopback) {
  const LoopbackCase& c = GetParam();
  if (c.ipv6 && !tcptest::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  io::FdSelectManager loop;
  // Both ports are 0 here; Pair fills in the one the system picked.
  io::IpInfo listenAddr(c.listen, 0);
  io::IpInfo connectAddr(c.connect, 0);
  Pair p(listenAddr, &connectAddr);
  ASSERT_GE(p.client, 0);
  EXPECT_EQ(p.server->hasFlag("secureTransport"), c.serverSecure);
  // The client's view of the same connection.
  io::TcpIo* client = new io::TcpIo(::dup(p.client), true, false);
  EXPECT_EQ(client->hasFlag("secureTransport"), c.clientSecure) << client->myEndpoint();
  // This transport owns the duplicated descriptor, so p.client is left for Pair to close.
  client->shutdown(false, false);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpIoSecureTest,
                         ::testing::Values(LoopbackCase{"Ipv4", "127.0.0.1", "127.0.0.1", false,
                                                        true, true},
                                           LoopbackCase{"Ipv6", "::1", "::1", true, true, true},
                                           // An IPv6 client reaching an IPv4 listener: its
                                           // ends are IPv4-mapped, which is not loopback.
                                           LoopbackCase{"MappedIpv4", "127.0.0.1",
                                                        "::ffff:127.0.0.1", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpIoTest, UnknownPeerGivesEmptyNamesAndIsRetried) {
  io::FdSelectManager loop;
  iotest::ScopedLog log("TcpIo:iotest:100");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connecting: nothing is asked of the socket until the connect ends.
  auto* tcp = new io::TcpIo(fd, true, true);
  EXPECT_STREQ(tcp->peerAddress(), "");
  EXPECT_EQ(iotest::CaptureDest::instance().count("TcpIo", "peerAddress error: getpeername"), 1);
  EXPECT_STREQ(tcp->peerEndpoint(), "");
  EXPECT_EQ(std::string(tcp->displayName()), "<fd" + std::to_string(fd) + ">");
  EXPECT_STREQ(tcp->peerAddress(), "");
  // The two come from the two peerAddress calls, which shows that the failure was not cached. The
  // calls to peerEndpoint and displayName failed in between, but they log under their own names.
  EXPECT_EQ(iotest::CaptureDest::instance().count("TcpIo", "peerAddress error"), 2);
  EXPECT_EQ(iotest::CaptureDest::instance().count("TcpIo", "displayName error"), 1);
  tcp->shutdown(false, false);
}

TEST(TcpIoTest, EstablishedConstructionFailsWithoutPeerAndClosesTheSocket) {
  io::FdSelectManager loop;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  try {
    // The throw comes from the constructor body, when the FdIo base is already complete, so the
    // base is torn down although the TcpIo destructor never runs.
    io::TcpIo tcp(fd, true, false);
    FAIL() << "constructed without a peer";
  } catch (plat::SystemException& e) {
    // An unconnected socket still has a local address, so localInfo succeeds and the error names
    // getpeername.
    EXPECT_STREQ(e.str(), plat::SystemException("getpeername", ENOTCONN).str());
  }
  // fcntl gives -1 because the number no longer refers to an open descriptor.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(TcpIoTest, ErrorTexts) {
  // Pins the language, since the expected texts are the English translations.
  loc::LocaleSetter english("en");
  struct {
    int err;
    const char* text;
  } cases[] = {{ENETUNREACH, "No route to the host is known"},
               {EHOSTUNREACH, "No route to the host is known"},
               {EHOSTDOWN, "No route to the host is known"},
               {ECONNRESET, "The connection was closed remotely"},
               {EPIPE, "The connection was closed remotely"},
               {ETIMEDOUT, "Timed out waiting for a response from the computer"},
               {ECONNREFUSED, nullptr}};
  for (auto& c : cases) {
    const char* t = io::tcpIoErrorText(plat::SystemException("x", c.err));
    EXPECT_STREQ(t, c.text) << c.err;  // both null for the unmapped ones
  }
}

}  // namespace
