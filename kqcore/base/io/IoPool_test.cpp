/*
 * Runs the pool over socket pairs in a select loop and checks which requests share a connection,
 * how many are opened and when idle ones go. The factory keeps the peer ends, so a test can write
 * to a connection or hang it up. A connection obtained through a request stays lent until the test
 * releases or discards it, which must happen before the pool is destroyed. Each pool is declared
 * before its connectors, so that these, whose destructors reach into the pool, are destroyed
 * first.
 */
#include "kqcore/base/io/IoPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"

namespace {

// Stands still unless a test moves it, in the pool's 100 ns units.
plat::Time fakeNow = 0;
plat::Time fakeClock() {
  return fakeNow;
}

// Hands out one end of a new socket pair per connect; the test keeps the
// other end.
class PairFactory : public io::IoPool::Factory {
 public:
  class Connector : public io::IoConnectorBase {
   public:
    explicit Connector(PairFactory* f) : factory(f) {}

   protected:
    void startConnect() override {
      int fds[2];
      iotest::socketPair(fds);
      factory->peers.push_back(fds[1]);
      // Reports success from within startConnect, so the pool's connector gets its connected call
      // without any network wait.
      connected(new iotest::CountedFdIo(fds[0], &factory->deleted));
    }
    void abortConnect() override {}

   private:
    PairFactory* factory;
  };

  // Closes the peer ends here, so a test that hangs up uses ::shutdown and leaves the descriptor
  // open for this loop.
  ~PairFactory() override {
    for (int fd : peers) ::close(fd);
  }
  io::IoConnector* makeConnector(const char*) override {
    made++;
    return new Connector(this);
  }

  int made = 0;
  // Each connection gets a pointer to this counter; tests run the loop until it shows that a
  // dropped connection is really gone.
  int deleted = 0;
  std::vector<int> peers;
};

class Request : public io::IoConnected {
 public:
  void connected(io::IoConnector*, io::Io* io_) override { io = io_; }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    ADD_FAILURE() << e.str();
  }
  io::Io* io = nullptr;
};

class IoPoolTest : public testing::Test {
 protected:
  // A started request for `key`, run until it has its connection. The
  // default wait is long, so that a stalled test machine never lets a busy
  // entry expire behind the test's back.
  std::unique_ptr<io::IoPool::PoolConnector> request(io::IoPool& pool, Request& r,
                                                     const char* key = "host::443",
                                                     int waitMs = iotest::kDeadlineMs) {
    // Gives the connector back after its report. Destroying it later does not end the loan, since
    // the busy entry belongs to the connection by then.
    std::unique_ptr<io::IoPool::PoolConnector> c(pool.makeConnector(key, waitMs));
    c->start(&r);
    EXPECT_TRUE(iotest::runUntil(mgr, [&] { return r.io != nullptr; }));
    return c;
  }

  iotest::ScopedLog log{"IoPool:iotest:110"};
  io::FdSelectManager mgr;
  PairFactory factory;
};

TEST_F(IoPoolTest, ReusesAReleasedConnection) {
  io::IoPool pool(&factory);
  Request first;
  auto c1 = request(pool, first);
  // The first request went through the factory and has a start time; the second, served from the
  // idle list, keeps -1.
  EXPECT_NE(io::IoPool::connectorStartTime(c1.get()), -1);
  pool.releaseIo("host::443", first.io);
  EXPECT_EQ(pool.idleCount("host::443"), 1);

  Request second;
  auto c2 = request(pool, second);
  EXPECT_EQ(second.io, first.io);
  EXPECT_EQ(io::IoPool::connectorStartTime(c2.get()), -1);
  EXPECT_EQ(factory.made, 1);
  EXPECT_EQ(pool.idleCount(), 0);

  // Another key gets its own connection.
  Request other;
  auto c3 = request(pool, other, "other::443");
  EXPECT_NE(other.io, first.io);
  EXPECT_EQ(factory.made, 2);
  // Without these two calls the busy entries would remain and the pool's destructor would assert.
  pool.discardIo(second.io, "connection closed");
  pool.discardIo(other.io, "connection closed");
  second.io->shutdown(false, false);
  other.io->shutdown(false, false);
}

// The second request finds the key busy and queues. The log line is the sign that it has done so;
// releasing earlier would put the connection on the idle list and test plain reuse instead.
TEST_F(IoPoolTest, WaitingRequestGetsTheConnectionWhenReleased) {
  io::IoPool pool(&factory);
  Request first;
  auto c1 = request(pool, first);
  Request second;
  std::unique_ptr<io::IoPool::PoolConnector> c2(
      pool.makeConnector("host::443", iotest::kDeadlineMs));
  c2->start(&second);
  ASSERT_TRUE(iotest::runUntil(mgr, [&] {
    return iotest::CaptureDest::instance().count("IoPool", "Waiting to re-use open Io") > 0;
  }));
  pool.releaseIo("host::443", first.io);
  // No loop run is needed in between: releaseIo reports to the waiter before it returns.
  EXPECT_EQ(second.io, first.io);
  EXPECT_EQ(factory.made, 1);
  EXPECT_EQ(iotest::CaptureDest::instance().count("IoPool", "Immediately re-using open Io"), 1);
  pool.discardIo(second.io, "request aborted");
  second.io->shutdown(false, false);
}

TEST_F(IoPoolTest, KeepsAtMostTwoIdlePerKey) {
  io::IoPool pool(&factory);
  // A wait time of 1 ms: each request soon stops waiting for the one before.
  Request r[3];
  std::unique_ptr<io::IoPool::PoolConnector> c[3];
  // None is released yet, so request 2 finds the key busy. After 1 ms the busy entry expires, or
  // after 2 ms its own wait ends, and it opens a connection; request 3 does the same, which makes
  // three.
  for (int i = 0; i < 3; i++) c[i] = request(pool, r[i], "host::443", 1);
  ASSERT_EQ(factory.made, 3);
  // The first two fill the idle list for the key; at the third, idleCount is 2, so it is shut
  // down. Entries that have expired do not stop a release.
  for (auto& req : r) pool.releaseIo("host::443", req.io);
  EXPECT_EQ(pool.idleCount("host::443"), 2);
  EXPECT_EQ(iotest::CaptureDest::instance().count("IoPool", "connection limit reached"), 1);
  EXPECT_TRUE(iotest::runUntil(mgr, [&] { return factory.deleted == 1; }));
}

// With the clock at 5 s, "a" is stored at 5 s and "b" at 15 s, so their limits are 65 s and 75 s.
// The timer handler is called directly, because moving the fake clock does not make a real timer
// fire.
TEST_F(IoPoolTest, DropsIdleConnectionsAfterSixtySeconds) {
  fakeNow = 5 * plat::kTimeUnitsPerSec;
  io::IoPool pool(&factory, fakeClock);
  Request r[2];
  std::unique_ptr<io::IoPool::PoolConnector> c[2];
  c[0] = request(pool, r[0], "a", 2000);
  c[1] = request(pool, r[1], "b", 2000);
  pool.releaseIo("a", r[0].io);
  fakeNow += 10 * plat::kTimeUnitsPerSec;
  pool.releaseIo("b", r[1].io);
  ASSERT_TRUE(pool.idleTimer().isArmed());
  // Still 60000 from storing "a": adding "b" behind it does not arm the timer again.
  EXPECT_EQ(pool.idleTimer().getInterval(), 60000);

  // Just short of the first one's limit: nothing goes, the timer waits on.
  fakeNow += 50 * plat::kTimeUnitsPerSec - 1;
  pool.handleTimeout(&pool.idleTimer());
  EXPECT_EQ(pool.idleCount(), 2);
  // One unit is left until 65 s, and armTimer rounds it up to 1 ms instead of 0.
  EXPECT_EQ(pool.idleTimer().getInterval(), 1);

  fakeNow += 1;
  pool.handleTimeout(&pool.idleTimer());
  EXPECT_EQ(pool.idleCount("a"), 0);
  EXPECT_EQ(pool.idleCount("b"), 1);
  // At 65 s "a" goes and "b" becomes the front, with 75 - 65 = 10 s left.
  EXPECT_EQ(pool.idleTimer().getInterval(), 10000);

  fakeNow += 10 * plat::kTimeUnitsPerSec;
  pool.handleTimeout(&pool.idleTimer());
  EXPECT_EQ(pool.idleCount(), 0);
  EXPECT_FALSE(pool.idleTimer().isArmed());
  EXPECT_EQ(iotest::CaptureDest::instance().count("IoPool", "idle time reached"), 2);
  EXPECT_TRUE(iotest::runUntil(mgr, [&] { return factory.deleted == 2; }));
}

// The peer of an idle connection sends something or hangs up: the
// connection leaves the pool at once.
TEST_F(IoPoolTest, DropsIdleConnectionThatIsNotSilent) {
  for (bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "hang up" : "unexpected data");
    // The factory outlives both passes, so its counter carries over and is compared with its value
    // at the start of the pass.
    int deletedBefore = factory.deleted;
    io::IoPool pool(&factory);
    Request r;
    auto c = request(pool, r);
    pool.releaseIo("host::443", r.io);
    ASSERT_EQ(pool.idleCount(), 1);
    int peer = factory.peers.back();
    if (hangUp)
      ::shutdown(peer, SHUT_WR);
    else
      ASSERT_EQ(::write(peer, "x", 1), 1);
    EXPECT_TRUE(iotest::runUntil(mgr, [&] { return factory.deleted == deletedBefore + 1; }));
    EXPECT_EQ(pool.idleCount(), 0);
  }
}

TEST_F(IoPoolTest, DoesNotKeepAConnectionWithUnreadBytes) {
  io::IoPool pool(&factory);
  Request r;
  auto c = request(pool, r);
  ASSERT_EQ(::write(factory.peers.back(), "late", 4), 4);
  // Waits until the bytes have arrived; otherwise releaseIo could find the connection silent and
  // store it.
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return r.io->in->check(false, 1); }));
  pool.releaseIo("host::443", r.io);
  EXPECT_EQ(pool.idleCount(), 0);
  EXPECT_EQ(iotest::CaptureDest::instance().count("IoPool", "extra data sent"), 1);
  EXPECT_TRUE(iotest::runUntil(mgr, [&] { return factory.deleted == 1; }));
}

// Its connectors fail with an error they keep, reported from their start
// timer.
class FailingFactory : public io::IoPool::Factory {
 public:
  class Connector : public io::IoConnectorBase {
   protected:
    // Passes a reference to its own member, so the error is valid only as long as this connector
    // lives.
    void startConnect() override { failed(error); }
    void abortConnect() override {}

   private:
    plat::Exception error{"no route"};
  };
  io::IoConnector* makeConnector(const char*) override { return new Connector; }
};

// Deletes its connector inside the report (ASan sees any touch afterwards).
class DeletingRequest : public io::IoConnected {
 public:
  void connected(io::IoConnector*, io::Io* io_) override {
    delete connector;
    connector = nullptr;
    io = io_;
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    delete connector;
    connector = nullptr;
    // Reads `e` after the deletion on purpose: the pool's connector must keep the inner one, which
    // owns the error, alive until the report returns.
    error = e.str();
  }
  io::IoConnector* connector = nullptr;
  io::Io* io = nullptr;
  std::string error;
};

// Goes through the ways a report can reach the user: new connection, idle reuse, hand-over to a
// waiter, and failure. In each the connector is deleted inside the call, while the busy entry of a
// delivered connection remains, so it can still be released or discarded.
TEST_F(IoPoolTest, ReportMayDeleteTheConnector) {
  io::IoPool pool(&factory);
  auto run = [&](io::IoPool& p, DeletingRequest& r) {
    r.connector = p.makeConnector("host::443", iotest::kDeadlineMs);
    r.connector->start(&r);
    // Waits for the deletion, not for an io, so that the same helper serves success and failure.
    EXPECT_TRUE(iotest::runUntil(mgr, [&] { return r.connector == nullptr; }));
  };
  // A new connection, then the same one reused from the idle list.
  DeletingRequest fresh;
  run(pool, fresh);
  ASSERT_NE(fresh.io, nullptr);
  pool.releaseIo("host::443", fresh.io);
  DeletingRequest reused;
  run(pool, reused);
  EXPECT_EQ(reused.io, fresh.io);

  // A waiting request handed the connection as it comes back.
  DeletingRequest waiting;
  waiting.connector = pool.makeConnector("host::443", iotest::kDeadlineMs);
  waiting.connector->start(&waiting);
  ASSERT_TRUE(iotest::runUntil(mgr, [&] {
    return iotest::CaptureDest::instance().count("IoPool", "Waiting to re-use open Io") > 0;
  }));
  pool.releaseIo("host::443", reused.io);
  // Already null here, because the hand-over and the deletion both happen inside releaseIo.
  EXPECT_EQ(waiting.connector, nullptr);
  ASSERT_EQ(waiting.io, fresh.io);
  pool.discardIo(waiting.io, "done");
  waiting.io->shutdown(false, false);
  // One connection served all three requests in turn.
  EXPECT_EQ(factory.made, 1);

  // The inner connector fails with an error of its own.
  FailingFactory failing;
  io::IoPool failingPool(&failing);
  DeletingRequest refused;
  run(failingPool, refused);
  // Nothing needs discarding here: connectFailed has removed the busy entry, so failingPool can be
  // destroyed as it is.
  EXPECT_EQ(refused.error, "no route");
}

}  // namespace
