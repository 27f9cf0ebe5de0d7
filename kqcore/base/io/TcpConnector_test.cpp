/*
 * Drives the connectors over real loopback sockets and checks which reports arrive, on which
 * thread and with which transport or error. The fixture owns the select loop, a port that stays
 * closed until a test listens on it, and a Reports object that collects the outcome. A typical
 * test starts a connector, runs the loop to the first report and a little longer, then inspects
 * what was collected. Helpers create the awkward conditions: a full accept queue, a process short
 * of descriptors, and an attempt that the test fails by hand.
 */
#include "kqcore/base/io/TcpConnector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/io/TcpListener.h"
#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/io/TcpTestUtil_test.h"
#include "kqcore/base/loc/LocaleSetter.h"

namespace {

using iotest::runUntil;

// Records every report, with the thread it came on.
struct Reports : io::IoConnected {
  ~Reports() override { reset(); }
  // A successful report hands its transport to the receiver, so the collected ones are ended here.
  // sameThread and onReport are kept: a report on the wrong thread in one case still shows in the
  // next.
  void reset() {
    for (io::Io* io : ios) io->shutdown(false, false);
    ios.clear();
    calls = failures = 0;
    error.clear();
    from = nullptr;
  }
  void connected(io::IoConnector* c, io::Io* io) override {
    calls++;
    from = c;
    ios.push_back(io);
    sameThread = sameThread && pthread_equal(pthread_self(), thread);
    // Runs after the recording because the hook may delete the connector; from may dangle
    // afterwards and is good for comparing addresses only.
    if (onReport) onReport();
  }
  void connectFailed(io::IoConnector* c, const plat::Exception& e) override {
    calls++;
    from = c;
    failures++;
    error = e.str();
    sameThread = sameThread && pthread_equal(pthread_self(), thread);
    if (onReport) onReport();
  }
  int calls = 0;
  int failures = 0;
  std::vector<io::Io*> ios;
  std::string error;
  io::IoConnector* from = nullptr;
  // Taken at construction, so the object must be created on the thread that starts the connectors.
  pthread_t thread = pthread_self();
  bool sameThread = true;
  std::function<void()> onReport;
};

// The loop is declared before reports and is therefore destroyed after it: transports still held
// by reports are shut down while the loop exists.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = tcptest::freePort();
    ASSERT_GT(port, 0);
  }
  // Runs until a report arrives, then a few more passes so that a second
  // one would show.
  void runToReport() {
    // A failed ASSERT leaves this helper but not the test that called it, so tests check the
    // number of reports or transports themselves.
    ASSERT_TRUE(runUntil(loop, [&] { return reports.calls > 0; }));
    for (int i = 0; i < 5; i++) loop.processEvents(10);
  }
  // A refusing port: nothing listens on it.
  io::IpInfo closedAddr(const char* host = "127.0.0.1") { return io::IpInfo(host, port); }

  io::FdSelectManager loop;
  Reports reports;
  int port = 0;
};

TEST_F(ConnectorTest, AddrConnectorConnectsOverIpv4AndIpv6) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // A machine without an IPv6 loopback skips that half instead of failing.
    if (std::string(host) == "::1" && !tcptest::haveIpv6Loopback()) continue;
    io::TcpListener listener(io::IpInfo(host, port));
    reports.reset();
    io::TcpAddrConnector c(io::IpInfo(host, port), "peerhost");
    c.start(&reports);
    EXPECT_EQ(reports.calls, 0);  // never inside start
    runToReport();
    ASSERT_EQ(reports.calls, 1);
    ASSERT_EQ(reports.failures, 0);
    EXPECT_TRUE(reports.sameThread);
    EXPECT_EQ(reports.from, &c);
    io::Io* io = reports.ios[0];
    EXPECT_TRUE(io->hasFlag("secureTransport"));
    EXPECT_FALSE(io->hasFlag("incoming"));
    // Both texts are built from the name given to the connector, not from the address it dialled.
    EXPECT_EQ(std::string(io->displayName()), "peerhost::" + std::to_string(port) + " (TCP)");
    EXPECT_EQ(std::string(io->peerEndpoint()), "peerhost::" + std::to_string(port));

    // The accepted end and the connected one talk.
    io::Io* server = listener.waitForConnection(iotest::kDeadlineMs);
    ASSERT_NE(server, nullptr);
    io->out->writeBytes("hi", 2);
    io->out->flush();
    char buf[2];
    const uint8_t* got = server->in->readBytes(buf, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), 2), "hi");
    // The accepted end belongs to the test and is ended by hand; the connected end stays in
    // reports until its next reset or its destruction.
    server->shutdown(false, false);
  }
}

TEST_F(ConnectorTest, AddrConnectorReportsARefusedConnectOnce) {
  iotest::ScopedLog log("TcpAddrConnector:iotest:100");
  io::TcpAddrConnector c(closedAddr(), "127.0.0.1");
  c.start(&reports);
  runToReport();
  EXPECT_EQ(reports.calls, 1);
  EXPECT_EQ(reports.failures, 1);
  EXPECT_TRUE(reports.sameThread);
  EXPECT_EQ(reports.error, plat::SystemException("connect", ECONNREFUSED).str());
  std::string ep = "127.0.0.1::" + std::to_string(port);
  auto& cap = iotest::CaptureDest::instance();
  EXPECT_EQ(cap.count("TcpAddrConnector", ("Trying TCP to " + ep).c_str()), 1);
  // 111 is ECONNREFUSED on Linux. A count of exactly one shows that a refused connect is neither
  // retried nor logged twice.
  EXPECT_EQ(
      cap.count("TcpAddrConnector", ("TCP to " + ep + " failed: [System-111] connect").c_str()), 1);
}

// A listener whose accept queue is full: further connects to it stay in
// progress (the kernel drops their SYNs).
struct StalledListener {
  StalledListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    io::IpInfo any(0, true, AF_INET);
    EXPECT_EQ(::bind(fd, any.sockAddr(), socklen_t(any.sockAddrLen())), 0);
    // With a backlog of 0 Linux still queues one finished connection. The filler takes that place,
    // and as nothing calls accept, it stays taken for the lifetime of this object.
    EXPECT_EQ(::listen(fd, 0), 0);
    // Built from the socket after the bind, since the port is not settled before it.
    addr = io::IpInfo(fd, true);
    filler = tcptest::connectTo(addr);
    EXPECT_GE(filler, 0);
  }
  ~StalledListener() {
    ::close(filler);
    ::close(fd);
  }
  int fd = -1;
  int filler = -1;
  io::IpInfo addr;
};

TEST_F(ConnectorTest, DeletingAConnectorAbandonsItWithoutAReport) {
  // Before its start timer has fired.
  auto early = std::make_unique<io::TcpAddrConnector>(closedAddr(), "x");
  // The attempt has not begun yet, so the delete has to drop the pending start itself; no socket
  // is there to close.
  early->start(&reports);
  early.reset();

  // With its connect under way.
  StalledListener stalled;
  auto pending = std::make_unique<io::TcpAddrConnector>(stalled.addr, "y");
  pending->start(&reports);
  for (int i = 0; i < 10; i++) loop.processEvents(10);
  ASSERT_EQ(reports.calls, 0) << "the connect was expected to stall";
  pending.reset();
  // The loop keeps running after the delete because a late event or timer would show up as a
  // report here.
  for (int i = 0; i < 10; i++) loop.processEvents(10);
  EXPECT_EQ(reports.calls, 0);

  // A TcpConnector in the same state.
  io::TcpConnector* tc = new io::TcpConnector(stalled.addr.addressText(), stalled.addr.port());
  tc->start(&reports);
  for (int i = 0; i < 10; i++) loop.processEvents(10);
  delete tc;
  for (int i = 0; i < 10; i++) loop.processEvents(10);
  EXPECT_EQ(reports.calls, 0);
}

// For its lifetime every free descriptor below `below` is taken and the soft
// descriptor limit is `limit`: with a higher limit the next socket lands at
// or above `below`, with the same one it cannot be made (EMFILE).
class DescriptorFiller {
 public:
  DescriptorFiller(int below, int limit) {
    // Cases without descriptor pressure pass 0. taken_ then stays empty, which tells the
    // destructor that saved_ was never filled in and must not be applied.
    if (below <= 0) return;
    getrlimit(RLIMIT_NOFILE, &saved_);
    // Copied so that the hard limit stays as it was; the requested soft limit must not exceed it.
    struct rlimit r = saved_;
    r.rlim_cur = rlim_t(limit);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
    int src = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(src, 0);
    taken_.push_back(src);
    // F_DUPFD_CLOEXEC from 0 returns the lowest free number, so the gaps fill from the bottom up.
    // With below 1024 and limit 2048, getting 1024 proves that all lower ones are taken; it is
    // closed again and the next socket receives it. With both at 1024, the call fails once 1023 is
    // in use, and the loop ends there.
    for (;;) {
      int fd = ::fcntl(src, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      if (fd >= below) {
        ::close(fd);
        break;
      }
      taken_.push_back(fd);
    }
  }
  ~DescriptorFiller() {
    if (taken_.empty()) return;
    for (int fd : taken_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  struct rlimit saved_ = {};
  std::vector<int> taken_;
};

// Every connector and outcome: the report deletes the connector (ASan sees
// any touch after it), and nothing late arrives.
TEST_F(ConnectorTest, ReportMayDeleteTheConnector) {
  io::TcpListener listener(io::IpInfo("127.0.0.1", port));
  int closed = tcptest::freePort();
  // Returns a bare pointer: the connector then belongs to an IoConnectorMulti through add, or is
  // deleted by the report.
  auto addr = [](int p) { return new io::TcpAddrConnector(io::IpInfo("127.0.0.1", p), "h"); };
  auto multi = [&](int stagger, int first, int second) {
    auto* m = new io::IoConnectorMulti(stagger);
    m->add(addr(first));
    m->add(addr(second));
    return m;
  };
  // Connectors are made through a function so that each case gets a fresh one, which its own
  // report then destroys.
  struct Case {
    const char* name;
    std::function<io::IoConnector*()> make;
    bool connects;
    // Descriptor pressure while it runs (see DescriptorFiller).
    int fillBelow = 0;
    int limit = 0;
    const char* error = "";  // a part of the failure's text
  } cases[] = {
      {"AddrListening", [&] { return addr(port); }, true},
      {"AddrRefused", [&] { return addr(closed); }, false},
      {"MultiOneAtATime", [&] { return multi(-1, closed, port); }, true},
      {"MultiStaggeredAllRefuse", [&] { return multi(10, closed, closed); }, false},
      {"TcpNumeric", [&] { return new io::TcpConnector("127.0.0.1", port); }, true},
      {"TcpNumericRefused", [&] { return new io::TcpConnector("127.0.0.1", closed); }, false},
      {"TcpByName", [&] { return new io::TcpConnector("localhost", port); }, true},
      {"TcpUnknownName", [&] { return new io::TcpConnector("no-such-host.invalid", port); }, false},
      // The loop refuses the socket's descriptor, or none is left.
      {"AddrAboveSelectLimit", [&] { return addr(port); }, false, FD_SETSIZE, FD_SETSIZE * 2,
       "above the select() limit"},
      {"AddrNoDescriptor", [&] { return addr(port); }, false, FD_SETSIZE, FD_SETSIZE,
       "Too many open files"},
      {"MultiAboveSelectLimit", [&] { return multi(10, port, port); }, false, FD_SETSIZE,
       FD_SETSIZE * 2, "above the select() limit"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    reports.reset();
    io::IoConnector* c = k.make();
    // Nulling c shows afterwards that the hook ran. The hook holds c by reference, so it is
    // cleared before c goes out of scope at the end of the pass.
    reports.onReport = [&] {
      delete c;
      c = nullptr;
    };
    // Created after the connector and before its start, so the pressure falls on the socket made
    // while connecting. It is destroyed at the end of the pass, which gives the descriptors and
    // the limit back before the next case.
    DescriptorFiller filler(k.fillBelow, k.limit);
    c->start(&reports);
    runToReport();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(reports.calls, 1);
    EXPECT_EQ(reports.failures, k.connects ? 0 : 1) << reports.error;
    EXPECT_NE(reports.error.find(k.error), std::string::npos) << reports.error;
    reports.onReport = nullptr;
  }
}

TEST_F(ConnectorTest, SynchronousConnect) {
  io::TcpAddrConnector refused(closedAddr(), "h");
  EXPECT_THROW(refused.connect(), plat::SystemException);
  // The kernel completes the handshake from the listen queue, so the blocking connect below
  // returns although nothing here accepts.
  io::TcpListener listener(io::IpInfo("127.0.0.1", port));
  io::TcpAddrConnector ok(io::IpInfo("127.0.0.1", port), "h");
  io::Io* io = ok.connect();
  EXPECT_TRUE(io->hasFlag("secureTransport"));
  EXPECT_STREQ(io->peerEndpoint(), ("h::" + std::to_string(port)).c_str());
  io->shutdown(false, false);

  // The multi-connector: the first transport wins; otherwise the last
  // failure is thrown.
  int closedPort = tcptest::freePort();
  io::IoConnectorMulti multi(-1);
  // This attempt is refused and its exception swallowed; the peer name "b" below shows that the
  // second attempt supplied the transport.
  multi.add(new io::TcpAddrConnector(io::IpInfo("127.0.0.1", closedPort), "a"));
  multi.add(new io::TcpAddrConnector(io::IpInfo("127.0.0.1", port), "b"));
  io = multi.connect();
  EXPECT_STREQ(io->peerEndpoint(), ("b::" + std::to_string(port)).c_str());
  io->shutdown(false, false);
}

struct MultiCase {
  const char* name;
  int stagger;
  bool lastListens;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MultiCase; without it a failing parameter is printed as raw bytes.
void PrintTo(const MultiCase& c, std::ostream* os) {
  *os << c.name;
}

class MultiTest : public ConnectorTest, public ::testing::WithParamInterface<MultiCase> {};

TEST_P(MultiTest, ReportsFirstSuccessOrLastFailureOnce) {
  const MultiCase& c = GetParam();
  std::unique_ptr<io::TcpListener> listener;
  if (c.lastListens) listener = std::make_unique<io::TcpListener>(io::IpInfo("127.0.0.1", port));
  // The first two ports refuse in all cases; the third is the fixture's port, open only if
  // lastListens is set. The attempts are named h0, h1 and h2, so the peer endpoint identifies the
  // winner.
  int ports[3] = {tcptest::freePort(), tcptest::freePort(), port};
  io::IoConnectorMulti multi(c.stagger);
  for (int i = 0; i < 3; i++)
    multi.add(new io::TcpAddrConnector(io::IpInfo("127.0.0.1", ports[i]),
                                       ("h" + std::to_string(i)).c_str()));
  multi.start(&reports);
  runToReport();
  ASSERT_EQ(reports.calls, 1);
  EXPECT_EQ(reports.from, &multi);
  if (c.lastListens) {
    ASSERT_EQ(reports.ios.size(), 1u);
    EXPECT_STREQ(reports.ios[0]->peerEndpoint(), ("h2::" + std::to_string(port)).c_str());
  } else {
    EXPECT_EQ(reports.failures, 1);
    EXPECT_EQ(reports.error, plat::SystemException("connect", ECONNREFUSED).str());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiTest,
                         ::testing::Values(MultiCase{"OneAtATimeAllRefuse", -1, false},
                                           MultiCase{"OneAtATimeLastListens", -1, true},
                                           MultiCase{"StaggeredAllRefuse", 10, false},
                                           MultiCase{"StaggeredLastListens", 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectorTest, TcpConnectorResolvesAndConnects) {
  io::TcpListener listener(io::IpInfo("127.0.0.1", port));
  struct Case {
    const char* host;
    const char* display;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"localhost", "localhost"}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.host);
    reports.reset();
    io::TcpConnector c(k.host, port);
    c.start(&reports);
    runToReport();
    ASSERT_EQ(reports.calls, 1);
    EXPECT_TRUE(reports.sameThread);
    EXPECT_EQ(reports.from, &c);
    // "localhost" may resolve to ::1 first, which refuses here; the IPv4
    // attempt wins either way.
    ASSERT_EQ(reports.ios.size(), 1u) << reports.error;
    io::Io* io = reports.ios[0];
    EXPECT_TRUE(io->hasFlag("secureTransport"));
    EXPECT_EQ(std::string(io->displayName()),
              std::string(k.display) + "::" + std::to_string(port) + " (TCP)");
    // The resolved endpoint shows the address really used, which is the IPv4 one for both hosts
    // because the listener is bound to it alone.
    EXPECT_EQ(std::string(io->resolvedPeerEndpoint()), "127.0.0.1::" + std::to_string(port));
  }
}

TEST_F(ConnectorTest, TcpConnectorFailures) {
  io::TcpConnector refused("127.0.0.1", port);
  refused.start(&reports);
  runToReport();
  EXPECT_EQ(reports.calls, 1);
  EXPECT_EQ(reports.failures, 1);
  // The outer connector is named as the source, not the IoConnectorMulti or TcpAddrConnector
  // working inside it.
  EXPECT_EQ(reports.from, &refused);
  // A blocking connect on the same object works after a failed start, as it resolves again and
  // builds its own attempts.
  EXPECT_THROW(refused.connect(), plat::SystemException);

  // Deleted while its resolution is outstanding: no report.
  Reports quiet;
  auto gone = std::make_unique<io::TcpConnector>("127.0.0.1", port);
  gone->start(&quiet);
  gone.reset();
  for (int i = 0; i < 10; i++) loop.processEvents(10);
  EXPECT_EQ(quiet.calls, 0);

  // Started twice at once: the first resolution is cancelled.
  reports.reset();
  io::TcpConnector twice("127.0.0.1", port);
  // No loop pass lies between the two starts, so the first resolution cannot have been delivered
  // when the second one replaces it.
  twice.start(&reports);
  twice.start(&reports);
  runToReport();
  EXPECT_EQ(reports.calls, 1);
}

TEST_F(ConnectorTest, StaggerGetsPastABlackHoledFirstAddress) {
  // The first target's accept queue is full, so its connect never completes;
  // the second starts after the stagger and wins.
  StalledListener stalled;
  io::TcpListener good(io::IpInfo("127.0.0.1", port));
  io::IoConnectorMulti multi(io::TcpConnector::kStaggerMs);
  multi.add(new io::TcpAddrConnector(io::IpInfo("127.0.0.1", stalled.addr.port()), "hole"));
  multi.add(new io::TcpAddrConnector(io::IpInfo("127.0.0.1", port), "good"));
  // The first attempt starts and arms the 10 ms timer; its expiry starts the second while the
  // first still waits. The second's success deletes the first, whose failure can then no longer
  // arrive.
  multi.start(&reports);
  runToReport();
  ASSERT_EQ(reports.calls, 1);
  ASSERT_EQ(reports.failures, 0) << reports.error;
  EXPECT_EQ(reports.from, &multi);
  EXPECT_STREQ(reports.ios[0]->peerEndpoint(), ("good::" + std::to_string(port)).c_str());
  io::Io* server = good.waitForConnection(iotest::kDeadlineMs);
  ASSERT_NE(server, nullptr);
  server->shutdown(false, false);
}

// An attempt the test fails by hand, with an error of its choosing.
struct ScriptedConnector : io::IoConnector {
  // Only stores the callback, which thereby also serves as the sign that the IoConnectorMulti has
  // reached this attempt.
  void start(io::IoConnected* c) override { callback = c; }
  void fail(int err) { callback->connectFailed(this, plat::SystemException("connect", err)); }
  io::IoConnected* callback = nullptr;
};

TEST_F(ConnectorTest, AllAttemptsFailingReportsTheThirdError) {
  for (int stagger : {-1, 0, io::TcpConnector::kStaggerMs}) {
    SCOPED_TRACE(stagger);
    reports.reset();
    io::IoConnectorMulti multi(stagger);
    ScriptedConnector* attempts[3];
    // The multi-connector owns the attempts and keeps failed ones until it is destroyed or one
    // succeeds, so these pointers stay valid throughout the loop below.
    for (auto*& a : attempts) multi.add(a = new ScriptedConnector);
    multi.start(&reports);
    // Three different errors, so that the reported text tells which failure was passed on.
    const int errs[3] = {ECONNREFUSED, ENETUNREACH, EHOSTUNREACH};
    for (int i = 0; i < 3; i++) {
      // With -1 the next attempt starts inside the previous one's failure; with 0 or 10 the timer
      // may have started it earlier. Waiting for the callback covers both.
      ASSERT_TRUE(runUntil(loop, [&] { return attempts[i]->callback != nullptr; }));
      attempts[i]->fail(errs[i]);
      if (i < 2) {
        EXPECT_EQ(reports.calls, 0);
      }
    }
    for (int i = 0; i < 5; i++) loop.processEvents(10);
    ASSERT_EQ(reports.calls, 1);
    EXPECT_EQ(reports.failures, 1);
    EXPECT_EQ(reports.from, &multi);
    EXPECT_EQ(reports.error, plat::SystemException("connect", EHOSTUNREACH).str());
  }

  // The same with three closed local ports, one at a time: the third port's
  // failure is the one logged last and reported.
  iotest::ScopedLog log("TcpAddrConnector:iotest:100");
  reports.reset();
  int ports[3] = {tcptest::freePort(), tcptest::freePort(), port};
  io::IoConnectorMulti multi(-1);
  for (int p : ports) multi.add(new io::TcpAddrConnector(io::IpInfo("127.0.0.1", p), "h"));
  multi.start(&reports);
  runToReport();
  ASSERT_EQ(reports.calls, 1);
  EXPECT_EQ(reports.error, plat::SystemException("connect", ECONNREFUSED).str());
  auto& cap = iotest::CaptureDest::instance();
  // All three ports fail with the same error text, so the report cannot tell them apart; the log
  // is what shows that each was tried.
  for (int p : ports)
    EXPECT_GE(cap.count("TcpAddrConnector",
                        ("TCP to 127.0.0.1::" + std::to_string(p) + " failed").c_str()),
              1);
}

// Reads the traffic-class byte of a socket by its family.
int trafficClass(int fd, int family) {
  // Stays -1 if getsockopt fails, which matches none of the expected values and so fails the
  // comparison.
  int v = -1;
  socklen_t len = sizeof v;
  if (family == AF_INET)
    getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &len);
  else
    getsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &v, &len);
  return v;
}

TEST_F(ConnectorTest, DscpMarksAcceptedAndAsynchronouslyConnectedSockets) {
  // Puts the shared setting back even when an ASSERT leaves the test early, so that later tests
  // are not affected.
  struct Reset {
    ~Reset() { io::setDscpValue(0); }
  } reset;
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    if (std::string(host) == "::1" && !tcptest::haveIpv6Loopback()) continue;
    io::IpInfo addr(host, port);
    // The pass with 0 after 46 shows that the mark can also be taken off again for new sockets.
    for (int dscp : {46, 0}) {
      io::setDscpValue(dscp);
      io::TcpListener listener(addr);
      reports.reset();
      io::TcpAddrConnector c(addr, host);
      c.start(&reports);
      runToReport();
      ASSERT_EQ(reports.ios.size(), 1u) << reports.error;
      io::Io* server = listener.waitForConnection(iotest::kDeadlineMs);
      ASSERT_NE(server, nullptr);
      // DSCP is the upper six bits of the traffic-class byte, hence the factor 4: 46 becomes 184.
      int want = dscp * 4;
      EXPECT_EQ(trafficClass(static_cast<io::TcpIo*>(reports.ios[0])->fd, addr.family()), want);
      EXPECT_EQ(trafficClass(static_cast<io::TcpIo*>(server)->fd, addr.family()), want);
      server->shutdown(false, false);
    }
  }
}

TEST(TcpConnectorTest, EndpointTextsAndTexts) {
  // Fixes the language, as the translated texts below are compared word for word.
  loc::LocaleSetter english("en");
  // The number after the double colon is used as it stands: the port is 5999, and neither the
  // default 5900 nor the display base 100 changes it.
  io::TcpConnector v6("[::1]::5999", 5900, 100);
  EXPECT_STREQ(v6.host(), "::1");
  EXPECT_EQ(v6.port(), 5999);
  io::TcpConnector bare("[::1]", 7);
  EXPECT_STREQ(bare.host(), "::1");
  // An opening bracket without its partner is rejected by both constructors, before any connect is
  // tried.
  EXPECT_THROW(io::TcpConnector("[::1", 7), io::EndpointInvalid);
  EXPECT_THROW(io::TcpConnector("[::1::5999", 5900, 100), io::EndpointInvalid);

  EXPECT_STREQ(v6.connectionType(false).c_str(), "Direct TCP");
  EXPECT_STREQ(v6.connectionType(true).c_str(), "Direct TCP");

  // The three unreachable errors share one text. ECONNRESET stands for the errors without a text
  // of their own, where null is expected.
  struct {
    int err;
    const char* text;
  } cases[] = {{ENETUNREACH, "No route to the host is known"},
               {EHOSTDOWN, "No route to the host is known"},
               {EHOSTUNREACH, "No route to the host is known"},
               {ECONNABORTED, "The connection was refused during establishment"},
               {ETIMEDOUT, "Timed out waiting for a response from the computer"},
               {ECONNREFUSED, "The connection was refused by the computer"},
               {ECONNRESET, nullptr}};
  for (auto& c : cases) {
    const char* t = io::tcpConnectErrorText(plat::SystemException("connect", c.err));
    EXPECT_STREQ(t, c.text) << c.err;  // both null for the unmapped ones
  }
}

}  // namespace
