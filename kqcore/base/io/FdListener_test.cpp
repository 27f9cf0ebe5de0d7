/*
 * Tests FdListener and the connector base on a real select loop. Listener tests queue clients on a
 * Unix socket and run passes until the acceptor has the expected number of transports, while
 * TestListener injects accept errors ahead of the real accept. Connector tests count callbacks and
 * deleted transports to show who disposes of each one. Acceptors are declared after their listener
 * and die first, so tests detach them with setAcceptor(nullptr) before leaving scope.
 */
#include "kqcore/base/io/FdListener.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <vector>

#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/IoTestUtil_test.h"

namespace {

using iotest::runUntil;

// A listening Unix socket in the abstract namespace, and clients for it.
class UnixAddress {
 public:
  UnixAddress() {
    static int seq = 0;
    addr_.sun_family = AF_UNIX;
    // Writing from index 1 keeps the leading zero byte that marks an abstract name. The process id
    // and the counter keep names apart between parallel runs and between fixtures.
    std::snprintf(addr_.sun_path + 1, sizeof addr_.sun_path - 1, "kqio-listener-%d-%d", getpid(),
                  seq++);
    // An abstract name is delimited by this length, not by a terminator, so the full array size
    // would make trailing zeros part of it. For "kqio-listener-42-0" it is 2 + 1 + 18 = 21.
    len_ = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(addr_.sun_path + 1));
  }
  int listen() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr_), len_), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
  }
  // Returns as soon as the connection is queued in the backlog of 16, so one thread can connect
  // first and run the accepting loop afterwards.
  int connect() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), len_), 0);
    return fd;
  }

 private:
  sockaddr_un addr_ = {};
  socklen_t len_;
};

// Accepts with accept4; can be told to fail the next calls.
class TestListener : public io::FdListener {
 public:
  explicit TestListener(int fd) : io::FdListener(fd) {}
  int calls = 0;
  std::vector<int> failWith;  // errno values for the next calls; 0 = pause like EMFILE
  bool throwPlain = false;

 protected:
  // Injected failures leave before accept4, so the client stays in the backlog and a later call
  // can still take it. The tests rely on this when they expect the same connection to arrive after
  // an error or a pause.
  io::Io* acceptConnection() override {
    calls++;
    if (throwPlain) {
      throwPlain = false;
      throw plat::Exception("odd failure");
    }
    if (!failWith.empty()) {
      int err = failWith.front();
      failWith.erase(failWith.begin());
      if (err == 0) {
        pauseAccepting();
        return nullptr;
      }
      throw plat::SystemException("accept", err);
    }
    // setAcceptor made the descriptor non-blocking, so a call with no client queued returns -1 at
    // once and ends as null.
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return new io::FdIo(c, true, false);
  }
};

struct Acceptor : io::IoAcceptor {
  void ioAccept(io::Io* io) override {
    accepted.push_back(io);
    incoming += io->hasFlag("incoming");
    if (throwNext) {
      throwNext = false;
      // When the acceptor throws, FdListener::readable shuts the transport down. Keeping it in
      // `accepted` would shut it down a second time in the destructor.
      accepted.pop_back();
      throw plat::Exception("acceptor refused");
    }
  }
  ~Acceptor() override {
    for (io::Io* io : accepted) io->shutdown(false, false);
  }
  std::vector<io::Io*> accepted;
  int incoming = 0;
  bool throwNext = false;
};

// True once the peer of `fd` has closed it.
bool peerClosed(int fd) {
  char c;
  // recv gives 0 at end of stream but -1 while the connection is open and silent. MSG_DONTWAIT
  // keeps the check from blocking the loop that must do the closing.
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class FdListenerTest : public ::testing::Test {
 protected:
  UnixAddress addr;
  std::vector<int> clients;
  // Runs after the test body's locals are gone, so client ends stay open for as long as the
  // listener and acceptor exist.
  void TearDown() override {
    for (int c : clients) close(c);
  }
  int connectClient() {
    clients.push_back(addr.connect());
    return clients.back();
  }
};

TEST_F(FdListenerTest, ConnectionsQueuedBeforeListeningAreTakenFromTheNextPass) {
  io::FdSelectManager mgr;
  TestListener l(addr.listen());
  connectClient();
  connectClient();
  Acceptor a;
  l.setAcceptor(&a);
  EXPECT_TRUE(a.accepted.empty()) << "never inside setAcceptor";
  // setAcceptor queues one readable call, and each call takes one connection; the second client is
  // taken because the descriptor still reports readable.
  ASSERT_TRUE(runUntil(mgr, [&] { return a.accepted.size() == 2; }));
  EXPECT_EQ(a.incoming, 2);

  // Stopping and starting again re-registers with the current loop.
  l.setAcceptor(nullptr);
  EXPECT_FALSE(mgr.isRegistered(&l));
  connectClient();
  // With the listener unregistered this pass leaves the third client in the backlog, where the
  // restart below finds it.
  mgr.processEvents(0);
  EXPECT_EQ(a.accepted.size(), 2u);
  l.setAcceptor(&a);
  EXPECT_TRUE(mgr.isRegistered(&l));
  ASSERT_TRUE(runUntil(mgr, [&] { return a.accepted.size() == 3; }));
  l.setAcceptor(nullptr);
}

TEST_F(FdListenerTest, ListenerOutlivesItsLoopAndListensOnTheNextOne) {
  TestListener l(addr.listen());
  Acceptor a;
  {
    io::FdSelectManager first;
    l.setAcceptor(&a);
  }
  // The dying loop cleared both the acceptor and the manager pointer, so the next setAcceptor
  // looks up the current loop afresh.
  EXPECT_EQ(l.getAcceptor(), nullptr);
  io::FdSelectManager second;
  l.setAcceptor(&a);
  EXPECT_TRUE(second.isRegistered(&l));
  connectClient();
  ASSERT_TRUE(runUntil(second, [&] { return a.accepted.size() == 1; }));
  l.setAcceptor(nullptr);
}

TEST_F(FdListenerTest, PausedListenerResumesAndTakesThePendingConnection) {
  io::FdSelectManager mgr;
  TestListener l(addr.listen());
  Acceptor a;
  l.setAcceptor(&a);
  l.failWith = {0};
  connectClient();
  ASSERT_TRUE(runUntil(mgr, [&] { return l.calls == 1; }));
  EXPECT_FALSE(l.isAccepting());
  // The client is still queued, so keeping the read interest would make every wait return at once
  // during the pause.
  EXPECT_FALSE(mgr.wantsRead(&l));
  // No new client is needed: when the 100 ms timer fires, handleTimeout restores the interest and
  // queues a readable call.
  ASSERT_TRUE(runUntil(mgr, [&] { return a.accepted.size() == 1; }));
  EXPECT_TRUE(l.isAccepting());
  l.setAcceptor(nullptr);
}

// A failing accept or acceptor ends only that connection, never the loop or
// the listener.
TEST_F(FdListenerTest, AcceptFailuresAreLoggedAndListeningGoesOn) {
  iotest::ScopedLog log("FdListener:iotest:100");
  io::FdSelectManager mgr;
  TestListener l(addr.listen());
  Acceptor a;
  l.setAcceptor(&a);

  // A client that gave up before its connection was taken.
  l.failWith = {ECONNABORTED};
  connectClient();
  ASSERT_TRUE(runUntil(mgr, [&] { return a.accepted.size() == 1; }));
  EXPECT_TRUE(l.isAccepting()) << "a per-connection error needs no pause";
  EXPECT_EQ(iotest::CaptureDest::instance().count("FdListener", "Accept failed: "), 1);

  // Out of descriptors as an exception, and an unexpected failure: paused,
  // then accepting again.
  l.failWith = {EMFILE};
  connectClient();
  ASSERT_TRUE(runUntil(mgr, [&] { return l.failWith.empty(); }));
  // EMFILE is not an error of one connection, so the listener paused. The pause ends only when a
  // pass runs its timers, so this check does not race the 100 ms.
  EXPECT_FALSE(l.isAccepting());
  ASSERT_TRUE(runUntil(mgr, [&] { return a.accepted.size() == 2; }));
  // A plain exception carries no errno and is handled as error 0, which also pauses accepting.
  l.throwPlain = true;
  connectClient();
  ASSERT_TRUE(runUntil(mgr, [&] { return a.accepted.size() == 3; }));
  EXPECT_EQ(iotest::CaptureDest::instance().count("FdListener", "odd failure"), 1);

  // The acceptor throws: that transport is closed, the next one accepted.
  a.throwNext = true;
  int refused = connectClient();
  ASSERT_TRUE(runUntil(mgr, [&] { return peerClosed(refused); }));
  EXPECT_EQ(iotest::CaptureDest::instance().count("FdListener", "acceptor refused"), 1);
  connectClient();
  ASSERT_TRUE(runUntil(mgr, [&] { return a.accepted.size() == 4; }));
  // Four transports kept plus the refused one, which was flagged and counted before the acceptor
  // threw.
  EXPECT_EQ(a.incoming, 5);
  l.setAcceptor(nullptr);
}

TEST_F(FdListenerTest, WaitForConnectionTellsWhetherOneIsPending) {
  TestListener l(addr.listen());
  // No loop exists in this test: the wait polls the descriptor itself, and with no acceptor ever
  // set the destructor does not ask for a manager.
  EXPECT_FALSE(l.waitForConnection(0));
  connectClient();
  EXPECT_TRUE(l.waitForConnection(iotest::kDeadlineMs));
}

// ---- Connectors ----

struct Connected : io::IoConnected {
  void connected(io::IoConnector*, io::Io* io) override {
    ok++;
    // The callback receives the transport and must dispose of it; the `deleted` counter shows that
    // it did.
    io->shutdown(false, false);
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    failed++;
    text = e.str();
  }
  int ok = 0, failed = 0;
  std::string text;
};

class TestConnector : public io::IoConnectorBase {
 public:
  explicit TestConnector(int* deleted) : deleted_(deleted) {}
  int started = 0;
  bool fail = false;
  int aborted = 0;

 protected:
  void startConnect() override {
    started++;
    if (fail) {
      abortConnect();
      failed(plat::Exception("no route"));
      return;
    }
    int fds[2];
    iotest::socketPair(fds);
    // No data is exchanged, so only the end wrapped in the transport is kept.
    close(fds[1]);
    connected(new iotest::CountedFdIo(fds[0], deleted_));
  }
  void abortConnect() override { aborted++; }

 private:
  int* deleted_;
};

TEST(IoConnectorTest, StartReportsAtTheNextPassExactlyOnce) {
  io::FdSelectManager mgr;
  int deleted = 0;
  Connected cb;
  TestConnector c(&deleted);
  c.start(&cb);
  EXPECT_EQ(c.started, 0) << "never inside start";
  ASSERT_TRUE(runUntil(mgr, [&] { return cb.ok == 1; }));
  EXPECT_EQ(c.started, 1);
  EXPECT_EQ(deleted, 1);

  TestConnector failing(&deleted);
  failing.fail = true;
  failing.start(&cb);
  ASSERT_TRUE(runUntil(mgr, [&] { return cb.failed == 1; }));
  EXPECT_EQ(failing.aborted, 1);
  EXPECT_EQ(cb.text, "no route");
}

TEST(IoConnectorTest, DestroyedBeforeTheNextPassReportsNothing) {
  io::FdSelectManager mgr;
  int deleted = 0;
  Connected cb;
  {
    TestConnector c(&deleted);
    c.start(&cb);
  }
  // Two passes give a start left behind by the destroyed connector the chance to show itself.
  mgr.processEvents(0);
  mgr.processEvents(0);
  EXPECT_EQ(cb.ok + cb.failed, 0);
}

TEST(IoConnectorTest, SuccessWithoutCallbackShutsTheTransportDown) {
  io::FdSelectManager mgr;
  int deleted = 0;
  TestConnector c(&deleted);
  c.start(nullptr);
  mgr.processEvents(0);
  EXPECT_EQ(c.started, 1);
  // With no callback to take the transport, the connector base has to dispose of it itself.
  EXPECT_EQ(deleted, 1);
}

TEST(IoConnectorTest, DefaultsOfTheInterface) {
  int deleted = 0;
  TestConnector c(&deleted);
  io::IoConnector& base = c;
  try {
    base.connect();
    ADD_FAILURE() << "no synchronous form";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "IoConnector::connect() not implemented");
  }
  EXPECT_STREQ(base.connectionType(true).c_str(), "<unknown method>");
}

}  // namespace
