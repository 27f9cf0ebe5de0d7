/*
 * Exercises io::TcpListenerManager, and io::TcpListener on its own, over real loopback sockets.
 * Results are judged by the open endpoints, the captured log lines and what a connecting client
 * experiences. Most managers start with port 0, which opens nothing, so addresses and filters can
 * be set before setPort starts listening. The event loop runs in the test's own thread, and only
 * while runUntil is called, so a connection reaches the acceptor only then.
 */
#include "kqcore/base/io/TcpListener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kqcore/base/io/IpFilter.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/io/TcpTestUtil_test.h"

namespace {

using iotest::runUntil;
using tcptest::connectTo;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = tcptest::freePort();
    ASSERT_GT(port, 0);
  }
  // Closes the kept transports while the fixture's event loop still exists.
  void TearDown() override { acceptor.closeAll(); }

  int count(const char* needle) {
    return iotest::CaptureDest::instance().count("TcpListenerManager", needle);
  }
  // Gives the endpoints in the manager's own order, which the tests compare as well.
  std::vector<std::string> endpoints(const io::TcpListenerManager& m) {
    std::vector<io::TcpListener*> ls;
    m.getListeners(&ls);
    std::vector<std::string> out;
    for (auto* l : ls) out.push_back(l->localAddress().endpointText());
    return out;
  }
  std::string ep(const char* addr) { return std::string(addr) + "::" + std::to_string(port); }
  // Connects a client and runs the loop until the manager has accepted (or
  // turned away) it; the client descriptor.
  int connectAndAccept(const char* addr, size_t expectAccepted) {
    int fd = connectTo(io::IpInfo(addr, port));
    EXPECT_GE(fd, 0) << addr;
    // expectAccepted is the total held by the acceptor, not the number added by this call, so a
    // second client passes 2. With 0 no growth can be awaited, and the wait ends when the client
    // sees its connection closed.
    runUntil(loop, [&] {
      return acceptor.accepted.size() >= expectAccepted && (expectAccepted > 0 || closed(fd));
    });
    return fd;
  }
  bool closed(int fd) { return tcptest::peerClosed(fd); }

  // Declared before the acceptor, so it is destroyed after it.
  io::FdSelectManager loop;
  iotest::ScopedLog log{"TcpListenerManager:iotest:100"};
  tcptest::Acceptor acceptor;
  int port = 0;
};

TEST_F(ListenerTest, AcceptsOverIpv4AndIpv6AndCarriesData) {
  if (!tcptest::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  io::TcpListenerManager m(0, &acceptor);
  m.setListenAddresses("127.0.0.1, ::1");
  m.setPort(port);
  // Listed addresses keep the order of the text; only the default pair is swapped.
  ASSERT_EQ(endpoints(m), (std::vector<std::string>{ep("127.0.0.1"), ep("[::1]")}));
  EXPECT_EQ(count("listening on"), 2);
  EXPECT_FALSE(m.isListeningExternally());

  const char* addrs[] = {"127.0.0.1", "::1"};
  for (size_t i = 0; i < 2; i++) {
    int fd = connectAndAccept(addrs[i], i + 1);
    ASSERT_EQ(acceptor.accepted.size(), i + 1);
    io::Io* io = acceptor.accepted[i];
    EXPECT_NE(dynamic_cast<io::TcpIo*>(io), nullptr);
    EXPECT_TRUE(io->hasFlag("incoming"));
    EXPECT_TRUE(io->hasFlag("secureTransport"));
    EXPECT_FALSE(io->hasFlag("requiresQuery"));
    // Bytes both ways through the accepted transport's streams.
    ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
    char buf[4];
    const uint8_t* got = io->in->readBytes(buf, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), 4), "ping");
    io->out->writeBytes("pong", 4);
    io->out->flush();
    ASSERT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    ::close(fd);
  }
}

TEST_F(ListenerTest, LoopbackOnlyListensOnBothLoopbacksIpv4FirstAndIgnoresTheFilter) {
  io::TcpListenerManager m(0, &acceptor);
  // These rules admit nobody, so listening at all shows that loopback only sets them aside.
  m.setClientFilter("-");
  m.setLoopbackOnly(true);
  m.setListenAddresses("127.0.0.2");
  m.setPort(port);
  EXPECT_EQ(m.clientFilter(), nullptr);
  std::vector<std::string> want{ep("127.0.0.1")};
  if (tcptest::haveIpv6Loopback()) want.push_back(ep("[::1]"));
  EXPECT_EQ(endpoints(m), want);
  std::vector<plat::String> addrs = m.listeningAddresses();
  ASSERT_EQ(addrs.size(), want.size());
  EXPECT_STREQ(addrs[0].c_str(), "127.0.0.1");

  // The reject-all rules do not apply to loopback-only listening.
  int fd = connectAndAccept("127.0.0.1", 1);
  EXPECT_EQ(acceptor.accepted.size(), 1u);
  ::close(fd);
}

TEST_F(ListenerTest, FilterRulesDecideOnAccept) {
  struct Case {
    const char* rules;
    bool accepted;
    bool query;
  } cases[] = {{"+127.0.0.1", true, false},
               {"?127.0.0.0/8", true, true},
               {"-127.0.0.1,+", false, false},
               {"+10.0.0.0/8", false, false}};
  io::TcpListenerManager m(0, &acceptor);
  m.setListenAddresses("127.0.0.1");
  m.setPort(port);
  for (auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // Empties the acceptor, so that the total expected below starts from zero for each case.
    acceptor.closeAll();
    m.setClientFilter(c.rules);
    ASSERT_TRUE(m.getListeners());
    int fd = connectAndAccept("127.0.0.1", c.accepted ? 1 : 0);
    if (c.accepted) {
      ASSERT_EQ(acceptor.accepted.size(), 1u);
      EXPECT_TRUE(acceptor.accepted[0]->hasFlag("incoming"));
      EXPECT_EQ(acceptor.accepted[0]->hasFlag("requiresQuery"), c.query);
    } else {
      EXPECT_TRUE(closed(fd));
      EXPECT_TRUE(acceptor.accepted.empty());
    }
    ::close(fd);
  }
}

TEST_F(ListenerTest, FilterChangesRelistenOnlyWhenTheAdmittedFamiliesChange) {
  if (!tcptest::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  io::TcpListenerManager m(0, &acceptor);
  m.setListenAddresses("127.0.0.1 ::1");
  m.setPort(port);
  m.setClientFilter("+");
  ASSERT_EQ(endpoints(m).size(), 2u);
  // Taken after "+" is in place, so the count below shows only what the next change does.
  int passes = count("stopping listening");

  m.setClientFilter("?");  // both families still admitted
  EXPECT_EQ(count("stopping listening"), passes);

  // IPv6 goes from admitted to shut out, which forces a new pass; listenOn then skips ::1 and
  // keeps 127.0.0.1.
  m.setClientFilter("+192.168.0.0/16,-");  // no IPv6 peer can pass
  EXPECT_EQ(endpoints(m), (std::vector<std::string>{ep("127.0.0.1")}));

  // Both families are skipped without an error, so the manager ends with no listeners and nothing
  // to rethrow.
  m.setClientFilter("-");  // nobody: nothing listens, and that is no error
  EXPECT_FALSE(m.getListeners());
  EXPECT_NO_THROW(m.rethrowError());
}

TEST_F(ListenerTest, FilterTextSurvivesLoopbackOnlyRoundTrip) {
  // The configuration order: filter, loopback only, addresses, port.
  io::TcpListenerManager m(0, &acceptor);
  m.setClientFilter("-127.0.0.1,+");
  m.setLoopbackOnly(true);
  m.setListenAddresses("127.0.0.1");
  m.setPort(port);
  EXPECT_EQ(m.clientFilter(), nullptr);

  // Setting the same rules again under loopback only leaves the filter null but keeps the text.
  // Turning loopback only off then rebuilds the filter from it.
  m.setClientFilter("-127.0.0.1,+");
  m.setLoopbackOnly(false);
  ASSERT_NE(m.clientFilter(), nullptr);
  int fd = connectAndAccept("127.0.0.1", 0);
  EXPECT_TRUE(closed(fd));
  EXPECT_TRUE(acceptor.accepted.empty());
  ::close(fd);
}

TEST_F(ListenerTest, RulesThatDoNotParseAreRefusedAndRejectEveryPeer) {
  io::TcpListenerManager m(0, &acceptor);
  m.setListenAddresses("127.0.0.1");
  m.setPort(port);
  // A prefix of 33 is longer than the 32 bits of an IPv4 address. The exception comes after the
  // rules were installed, so a filter exists afterwards, and it refuses the client in spite of the
  // "+" item.
  EXPECT_THROW(m.setClientFilter("-127.0.0.1/33,+"), plat::Exception);
  ASSERT_NE(m.clientFilter(), nullptr);
  int fd = connectAndAccept("127.0.0.1", 0);
  EXPECT_TRUE(closed(fd));
  EXPECT_TRUE(acceptor.accepted.empty());
  ::close(fd);
  // Loopback-only keeps the rules out of force, but they are still refused.
  m.setLoopbackOnly(true);
  // No filter is built under loopback only, yet the text is still checked and "x" is no rule.
  EXPECT_THROW(m.setClientFilter("+10.0.0.0/8 ,x,-"), plat::Exception);
  EXPECT_NO_THROW(m.setClientFilter(" +10.0.0.0/8 , -"));
}

TEST_F(ListenerTest, SettersRepeatingTheValueDoNothingWhileListening) {
  // A port without an acceptor is no error: the constructor throws only when both are given and
  // nothing could be opened.
  io::TcpListenerManager m(port, nullptr);
  EXPECT_FALSE(m.getListeners());  // no acceptor: no listening
  m.setListenAddresses("127.0.0.1");
  m.setAcceptor(&acceptor);
  ASSERT_TRUE(m.getListeners());
  // Counting the stop messages detects any new pass, because restart closes the open listener
  // before opening it again.
  int stops = count("stopping listening");
  m.setPort(port);
  m.setListenAddresses("127.0.0.1");
  m.setLoopbackOnly(false);
  m.setClientFilter(nullptr);
  m.setAcceptor(&acceptor);
  m.ensureListening();
  EXPECT_EQ(count("stopping listening"), stops);

  m.setPort(0);
  EXPECT_FALSE(m.getListeners());
  m.setPort(port);
  EXPECT_TRUE(m.getListeners());
  m.setAcceptor(nullptr);
  EXPECT_FALSE(m.getListeners());
}

TEST_F(ListenerTest, PortInUseIsStoredAndRetried) {
  // Keeps the port busy, so that the manager's bind on the same address fails.
  io::TcpListener holder(io::IpInfo("127.0.0.1", port));
  io::TcpListenerManager m(0, &acceptor);
  m.setListenAddresses("127.0.0.1");
  m.setPort(port);
  EXPECT_FALSE(m.getListeners());
  // Exactly one, because the calls made while the port was still 0 returned before trying to bind.
  EXPECT_EQ(count(("not listening on " + ep("127.0.0.1") + ": bind").c_str()), 1);
  EXPECT_EQ(count("not accepting connections: failed to listen on at least one address."), 1);
  try {
    m.rethrowError();
    FAIL() << "no error stored";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), EADDRINUSE);
  }
  // The same port again retries while nothing listens.
  m.setPort(port);
  // The port did not change, so the second attempt comes from the manager not listening.
  EXPECT_EQ(count("not listening on"), 2);
  // The constructor insists on listening. Both loopbacks are taken, so its
  // wildcard pass fails at the first bind and nothing is ever exposed.
  std::unique_ptr<io::TcpListener> holder6;
  if (tcptest::haveIpv6Loopback())
    holder6 = std::make_unique<io::TcpListener>(io::IpInfo("::1", port));
  try {
    io::TcpListenerManager failing(port, &acceptor);
    FAIL() << "listening despite the port being taken";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "unable to create listening sockets");
  }
}

TEST_F(ListenerTest, BadAddressClosesTheWholePass) {
  io::TcpListenerManager m(0, &acceptor);
  m.setListenAddresses("127.0.0.1,bogus");
  m.setPort(port);
  EXPECT_EQ(count(("stopping listening on " + ep("127.0.0.1")).c_str()), 1);
  EXPECT_EQ(count("failed to parse address 'bogus': "), 1);
  EXPECT_FALSE(m.getListeners());
  EXPECT_THROW(m.rethrowError(), io::TcpAddrParseError);

  // Only separators: as no list (loopback only here to stay local).
  m.setLoopbackOnly(true);
  m.setListenAddresses(" , ,");
  EXPECT_TRUE(m.getListeners());
  // The parse error went with the pass that made it, since restart clears the stored errors first.
  EXPECT_NO_THROW(m.rethrowError());
}

TEST_F(ListenerTest, WaitForConnectionAcceptsWithoutALoop) {
  io::TcpListener l(port, AF_INET, true);
  // A timeout of 0 only looks, and no client has connected yet.
  EXPECT_EQ(l.waitForConnection(0), nullptr);
  int fd = connectTo(io::IpInfo("127.0.0.1", port));
  io::Io* io = l.waitForConnection(iotest::kDeadlineMs);
  ASSERT_NE(io, nullptr);
  EXPECT_TRUE(io->hasFlag("secureTransport"));
  io->shutdown(false, false);
  ::close(fd);
}

TEST_F(ListenerTest, ConnectionResetBeforeAcceptDoesNotPauseListening) {
  io::TcpListener l(port, AF_INET, true);
  l.setAcceptor(&acceptor);
  int fd = connectTo(io::IpInfo("127.0.0.1", port));
  ASSERT_GE(fd, 0);
  // Polls the listening socket without accepting, so it tells whether a connection is queued and
  // leaves it there.
  auto pending = [&](int waitMs) {
    struct pollfd p = {l.fd, POLLIN, 0};
    return ::poll(&p, 1, waitMs) > 0;
  };
  // The kernel may queue the connection a little after connect() returned
  // (loopback work deferred on a busy machine): wait until it is there.
  ASSERT_TRUE(pending(iotest::kDeadlineMs));
  // Closing with a zero linger resets the connection while it still waits
  // in the accept queue.
  struct linger zero = {1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero), 0);
  ::close(fd);
  // The reset connection still occupies the queue, so the accept below really meets it.
  ASSERT_TRUE(pending(0));
  // The poll turns quiet once the loop has taken the dead connection off the queue.
  ASSERT_TRUE(runUntil(loop, [&] { return !pending(0); }));
  // Being quiet is not enough, since a paused listener would also hand over nothing; this checks
  // that later clients can still be accepted.
  EXPECT_TRUE(l.isAccepting()) << "one peer's reset must not stop accepting";
  acceptor.closeAll();
  l.setAcceptor(nullptr);
}

}  // namespace
