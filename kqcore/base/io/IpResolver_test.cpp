/*
 * Checks lookups from the blocking call up to the process-wide pool, on an event loop that each
 * fixture test drives itself. Recorders turn answers into lines in one shared list, so that
 * content and order can be compared together. The layers below are replaced as needed:
 * ScriptedResolver leaves the server's socket to the test, FakeLookup stands under real worker
 * threads, and FakePool hands out resolvers with a settable load. Resolvers local to a test body
 * go before the fixture's loop and recorders, which matters because their destructors still call
 * the recorders.
 */
#include "kqcore/base/io/IpResolver.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/IpResolverIpc.h"
#include "kqcore/base/io/IpResolverMgr.h"
#include "kqcore/base/io/IpResolverViaThread.h"

namespace {

// One vector serves all the calls, so the sizes also show that a lookup replaces the earlier
// contents and that a failed one leaves nothing behind.
TEST(IpResolverTest, ResolveBlockingLoopbackOnly) {
  std::vector<io::IpInfo> out;
  io::resolveHost(out, "127.0.0.1", 80, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_STREQ(out[0].endpointText(), "127.0.0.1::80");

  io::IpResolver::resolveBlocking(out, "::1", 5, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_STREQ(out[0].endpointText(), "[::1]::5");

  io::IpResolver::resolveBlocking(out, "localhost", 5900, 0);
  ASSERT_FALSE(out.empty());
  for (const io::IpInfo& a : out) {
    EXPECT_TRUE(a.isLoopback()) << a.addressText();
    EXPECT_EQ(a.port(), 5900);
  }

  // Each address is asked for in the opposite family, so the failure is checked in both
  // directions.
  for (auto [host, family] : {std::pair{"::1", 2}, std::pair{"127.0.0.1", 10}}) {
    try {
      io::IpResolver::resolveBlocking(out, host, 1, family);
      ADD_FAILURE() << host;
    } catch (io::GetAddrInfoException& e) {
      EXPECT_NE(e.getCode(), 0) << host;
      EXPECT_STREQ(e.type(), "GetAddrInfo");
    }
    EXPECT_TRUE(out.empty());
  }
}

// Records every answer as a line.
class Recorder : public io::IpResolver::Callback {
 public:
  void resolved(io::IpResolver*, const std::vector<io::IpInfo>& addresses) override {
    std::string line = name + " resolved";
    for (const io::IpInfo& a : addresses) line += std::string(" ") + a.endpointText();
    lines->push_back(line);
  }
  void resolveFailed(io::IpResolver*, const plat::Exception& e) override {
    lines->push_back(name + " failed [" + e.type() + "] " + e.str());
  }
  void resolverDestroyed(io::IpResolver*) override { lines->push_back(name + " destroyed"); }

  std::string name;
  std::vector<std::string>* lines;
};

class ResolverTest : public ::testing::Test {
 protected:
  // Recorders are held by pointer, so a returned reference, and the address given to a resolver,
  // stay valid when the vector grows.
  Recorder& rec(const char* name) {
    recorders.push_back(std::make_unique<Recorder>());
    recorders.back()->name = name;
    recorders.back()->lines = &lines;
    return *recorders.back();
  }
  // Waits for at least n lines. A test that must rule out extra answers has to compare the size or
  // the whole list afterwards.
  bool runUntilLines(size_t n) {
    return iotest::runUntil(loop, [&] { return lines.size() >= n; });
  }

  io::FdSelectManager loop;
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<Recorder>> recorders;
};

TEST_F(ResolverTest, NumericHostsAnsweredFromTheLoop) {
  io::IpResolverViaThread r;
  Recorder& a = rec("a");
  Recorder& b = rec("b");
  r.resolve(&a, "127.0.0.1", 5900, 0);
  r.resolve(&b, "[::1]", 22, 10);
  EXPECT_TRUE(lines.empty());  // never from inside resolve
  // Numeric answers wait in ready_, which queueLength leaves out.
  EXPECT_EQ(r.queueLength(), 0);
  ASSERT_TRUE(runUntilLines(2));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"a resolved 127.0.0.1::5900", "b resolved [::1]::22"}));
  EXPECT_EQ(r.queueLength(), 0);
}

TEST_F(ResolverTest, NamesGoToTheThread) {
  io::IpResolverViaThread r;
  Recorder& a = rec("a");
  Recorder& b = rec("b");
  Recorder& c = rec("c");
  r.resolve(&a, "::1", 1, 2);  // wrong family: the server looks it up and fails
  r.resolve(&b, "localhost", 5900, 2);
  r.resolve(&c, "localhost", 5901, 2);
  EXPECT_EQ(r.queueLength(), 3);
  r.cancel(&b);
  EXPECT_EQ(r.queueLength(), 3);  // cancelled entries keep their places
  ASSERT_TRUE(runUntilLines(2));
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return r.queueLength() == 0; }));
  // Three requests were answered and the queue has drained, so two lines show that the answer for
  // b was dropped without moving c's.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("a failed [GetAddrInfo] getaddrinfo", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "c resolved 127.0.0.1::5901");

  // The connection closed after the last answer; the next request starts a
  // new thread.
  r.resolve(&a, "localhost", 7, 2);
  ASSERT_TRUE(runUntilLines(3));
  EXPECT_EQ(lines[2], "a resolved 127.0.0.1::7");
}

TEST_F(ResolverTest, DestroyedWhileWaiting) {
  Recorder& a = rec("a");
  Recorder& b = rec("b");
  {
    io::IpResolverViaThread r;
    // The loop does not run inside this block, so no answer can arrive first. The two entries of a
    // must give one line, and b, still in the ready queue, comes after the waiting ones.
    r.resolve(&a, "localhost", 1, 0);
    r.resolve(&a, "localhost", 2, 0);
    r.resolve(&b, "127.0.0.1", 3, 0);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a destroyed", "b destroyed"}));
}

// The client side over a server that the test plays itself.
class ScriptedResolver : public io::IpResolverIpc {
 public:
  // The other end stays a plain descriptor in peer, which the test reads, writes and closes
  // itself. With failLaunch set it throws before any socket exists, so peer stays -1.
  void launchServer() override {
    launches++;
    if (failLaunch) throw plat::Exception("no threads today");
    int fds[2];
    io::makeSocketPair(SOCK_STREAM, fds);
    peer = fds[1];
    channel().ioAccept(new io::FdIo(fds[0], true, false));
  }
  int launches = 0;
  bool failLaunch = false;
  int peer = -1;
};

TEST_F(ResolverTest, LostConnectionFailsWaitingInOrder) {
  ScriptedResolver r;
  Recorder& a = rec("a");
  Recorder& b = rec("b");
  Recorder& c = rec("c");
  r.resolve(&a, "one.invalid", 1, 0);
  r.resolve(&b, "two.invalid", 1, 0);
  r.resolve(&c, "three.invalid", 1, 0);
  // The first request launches the server; the other two find the channel connected and share it.
  EXPECT_EQ(r.launches, 1);
  close(r.peer);
  ASSERT_TRUE(runUntilLines(3));
  const std::string fail = " failed [IpResolve] Comms failure to IpResolveServer";
  EXPECT_EQ(lines, (std::vector<std::string>{"a" + fail, "b" + fail, "c" + fail}));
  EXPECT_EQ(r.queueLength(), 0);
}

TEST_F(ResolverTest, FailedLaunchFailsFromTheLoop) {
  iotest::ScopedLog log("IpResolverIpc:iotest:110");
  ScriptedResolver r;
  r.failLaunch = true;
  Recorder& a = rec("a");
  Recorder& b = rec("b");
  r.resolve(&a, "one.invalid", 1, 0);
  r.resolve(&b, "two.invalid", 1, 0);
  EXPECT_EQ(r.launches, 1);  // the second waits for the failure timer
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(runUntilLines(2));
  EXPECT_EQ(lines[1], "b failed [IpResolve] Comms failure to IpResolveServer");
  // One log entry for two requests: the second returned before it could try a launch of its own.
  EXPECT_EQ(iotest::CaptureDest::instance().count(
                "IpResolverIpc", "Failed to launch IpResolveServer: no threads today"),
            1);
}

TEST_F(ResolverTest, AnswersMatchedByOrder) {
  ScriptedResolver r;
  Recorder& a = rec("a");
  Recorder& b = rec("b");
  r.resolve(&a, "[fe80::1]", 80, 2);  // brackets are not sent
  r.resolve(&b, "two.invalid", 443, 10);
  // Read both requests as the server would.
  std::string got;
  ASSERT_TRUE(iotest::runUntil(loop, [&] {
    // Text is added to got on each pass, since the requests may arrive in pieces. They were sent
    // in order, so the second host name shows that the first request is complete.
    iotest::readAvailable(r.peer, got);
    return got.find("two.invalid") != std::string::npos && got.size() >= 2 * 20;
  }));
  // 0x07 is the length of "fe80::1". The literal is split because "fe80" would otherwise be read
  // as more digits of the hex escape.
  EXPECT_NE(got.find("\x07"
                     "fe80::1"),
            std::string::npos);
  EXPECT_EQ(got.find('['), std::string::npos);

  // Two answers: a failure in getaddrinfo, then one address.
  auto frame = [](const std::string& body) {
    // 0x0f is 15, the length of "IpResolveResult".
    std::string msg = std::string("\x0f") + "IpResolveResult" + body;
    size_t n = msg.size();
    // The message length goes first in two bytes, with the top bit of the first one set. The
    // failure below has a body of 10 bytes, so its message has 26 and starts with 0x80 0x1a.
    return std::string(1, char(0x80 | (n >> 8))) + std::string(1, char(n & 0xff)) + msg;
  };
  io::IpInfo addr("::1", 443);
  // The lengths are given explicitly because a zero byte would end the literal early. This is
  // status 0, followed by a count of 1 and one address with its length.
  std::string one("\x00", 1);
  one += std::string("\x00\x01", 2);
  one += std::string("\x00", 1) + char(addr.sockAddrLen());
  one += std::string(reinterpret_cast<const char*>(addr.sockAddr()), size_t(addr.sockAddrLen()));
  // Status 2, the code -2 as four bytes with the highest first, then a message of 4 characters.
  std::string failure = std::string("\x02\xff\xff\xff\xfe", 5) +
                        "\x04"
                        "nope";
  // The failure goes first and so must reach a. Nothing in the second answer names "two.invalid";
  // b gets it by position alone.
  std::string wire = frame(failure) + frame(one);
  ASSERT_EQ(write(r.peer, wire.data(), wire.size()), ssize_t(wire.size()));
  ASSERT_TRUE(runUntilLines(2));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"a failed [GetAddrInfo] nope", "b resolved [::1]::443"}));
  // With nothing left waiting, the connection is closed.
  std::string rest;
  // The read reports the end of the stream once the resolver has shut down its socket.
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return !iotest::readAvailable(r.peer, rest); }));
  close(r.peer);
}

TEST_F(ResolverTest, AnswerWithoutAddressesIsRefused) {
  // "resolved" promises at least one address: connectors start one attempt
  // per address and cannot start none.
  iotest::ScopedLog log("IpResolverIpc:iotest:110");
  ScriptedResolver r;
  Recorder& a = rec("a");
  r.resolve(&a, "one.invalid", 1, 0);
  // Status 0 with a count of 0. The message has 16 + 3 = 19 bytes, which the single length byte
  // below holds.
  std::string msg = std::string("\x0f") + "IpResolveResult" + std::string("\x00\x00\x00", 3);
  std::string wire = std::string(1, char(0x80)) + char(msg.size()) + msg;
  ASSERT_EQ(write(r.peer, wire.data(), wire.size()), ssize_t(wire.size()));
  ASSERT_TRUE(runUntilLines(1));
  // The refusal is thrown while the answer is read, before the request is popped, so a is still
  // waiting and fails with the connection.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"a failed [IpResolve] Comms failure to IpResolveServer"}));
  close(r.peer);
}

// The pool over resolvers whose load the test sets.
class FakeResolver : public io::IpResolver {
 public:
  explicit FakeResolver(int* deleted) : deleted_(deleted) {}
  // The counter lives outside the object, so that a deletion can still be seen after the resolver
  // is gone.
  ~FakeResolver() override { (*deleted_)++; }
  void resolve(Callback*, const char*, int, int) override {}
  void cancel(Callback*) override {}
  int queueLength() override { return busy; }
  int busy = 0;

 private:
  int* deleted_;
};

class FakePool : public io::IpResolverMgr {
 public:
  io::IpResolver* createResolver() override { return new FakeResolver(&deleted); }
  // The cast holds because this pool gets its resolvers from the createResolver above alone.
  FakeResolver* next() { return static_cast<FakeResolver*>(nextResolver()); }
  int deleted = 0;
};

TEST_F(ResolverTest, PoolHandsOutLeastLoaded) {
  FakePool pool;
  FakeResolver* r1 = pool.next();
  EXPECT_EQ(pool.next(), r1);  // idle: reused
  r1->busy = 1;
  FakeResolver* r2 = pool.next();
  EXPECT_NE(r2, r1);
  r2->busy = 1;
  FakeResolver* r3 = pool.next();
  EXPECT_NE(r3, r1);
  EXPECT_NE(r3, r2);
  r3->busy = 1;
  EXPECT_EQ(pool.resolverCount(), 3);
  EXPECT_EQ(pool.next(), r1);  // all busy, at the limit: ties go to the earliest
  r1->busy = 3;
  r3->busy = 2;
  // The loads are now 3, 1 and 2, so the second is picked although the first comes earlier.
  EXPECT_EQ(pool.next(), r2);
  EXPECT_EQ(pool.resolverCount(), 3);

  // Idle check: idle ones go while two or more remain; busy ones stay.
  r2->busy = 0;
  EXPECT_TRUE(pool.handleTimeout(nullptr));  // r2 went, two busy left: check again
  EXPECT_EQ(pool.deleted, 1);
  EXPECT_EQ(pool.resolverCount(), 2);
  r1->busy = 0;
  r3->busy = 0;
  // Both are idle now. The walk erases r1 and then stops at a count of one, so r3 is the one that
  // stays.
  EXPECT_FALSE(pool.handleTimeout(nullptr));
  EXPECT_EQ(pool.resolverCount(), 1);
  EXPECT_EQ(pool.deleted, 2);
  EXPECT_FALSE(pool.handleTimeout(nullptr));  // the last one stays
  EXPECT_EQ(pool.resolverCount(), 1);
}

// Stands in for the system look-up: "held.test" waits until released,
// "again.test" fails for now, "v6only.test" has only ::1; the rest go to
// the system. Restores the system look-up and releases the held ones when
// it goes, so a failed check never leaves a worker thread stuck.
class FakeLookup {
 public:
  // The state is static because the hook is a plain function without an object, so only one
  // FakeLookup may exist at a time. It is reset before the hook is set, so that a release in an
  // earlier test does not carry over.
  FakeLookup() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = 0;
      released = false;
    }
    io::setGetAddrInfoHook(&lookup);
  }
  ~FakeLookup() {
    release();
    io::setGetAddrInfoHook(nullptr);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  int heldCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return held;
  }

 private:
  static int lookup(const char* node, const char* service, const struct addrinfo* hints,
                    struct addrinfo** res) {
    // Numeric-only look-ups never reach a name server.
    if (hints && (hints->ai_flags & AI_NUMERICHOST))
      return ::getaddrinfo(node, service, hints, res);
    if (std::strcmp(node, "again.test") == 0) return EAI_AGAIN;
    if (std::strcmp(node, "v6only.test") == 0) {
      // The requested family is dropped on purpose: a request for family 2 still gets ::1 back,
      // and it is the filter in resolveBlocking that has to turn it down.
      struct addrinfo any = *hints;
      any.ai_family = 0;
      return ::getaddrinfo("::1", service, &any, res);
    }
    if (std::strcmp(node, "held.test") == 0) {
      std::unique_lock<std::mutex> lock(mutex);
      held++;
      changed.notify_all();
      // Waiting gives up the mutex, so other threads can enter and be counted. After a release the
      // condition already holds and later lookups pass straight through.
      changed.wait(lock, [] { return released; });
      return ::getaddrinfo("127.0.0.1", service, hints, res);
    }
    return ::getaddrinfo(node, service, hints, res);
  }

  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline int held = 0;
  static inline bool released = false;
};

TEST_F(ResolverTest, FailuresThroughTheLookUp) {
  FakeLookup fake;
  std::vector<io::IpInfo> out;
  io::IpResolver::resolveBlocking(out, "v6only.test", 5900, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_STREQ(out[0].endpointText(), "[::1]::5900");
  try {
    io::IpResolver::resolveBlocking(out, "v6only.test", 5900, 2);
    ADD_FAILURE() << "an IPv6-only host has no IPv4 address";
  } catch (io::GetAddrInfoException& e) {
    EXPECT_EQ(std::string(e.str()).rfind("getaddrinfo for host v6only.test", 0), 0u) << e.str();
  }

  // Through a worker thread, the code survives the trip back.
  io::IpResolverViaThread r;
  Recorder& a = rec("a");
  r.resolve(&a, "again.test", 1, 0);
  ASSERT_TRUE(runUntilLines(1));
  // The type GetAddrInfo shows that the failure travelled as status 2 with its code; status 1
  // would have arrived as IpResolve.
  EXPECT_EQ(lines[0].rfind("a failed [GetAddrInfo] getaddrinfo", 0), 0u) << lines[0];
}

TEST_F(ResolverTest, BusyLookUpsGrowThePoolWhichShrinksWhenIdle) {
  io::IpResolverMgr pool;
  FakeLookup fake;  // goes first, so held threads are released before the pool joins them
  io::IpResolver* used[3];
  for (int i = 0; i < 3; i++) {
    used[i] = pool.nextResolver();
    // The request counts as load at once, so the next round finds every existing resolver busy and
    // the pool must add one.
    used[i]->resolve(&rec("held"), "held.test", 5900 + i, 2);
  }
  EXPECT_EQ(pool.resolverCount(), 3);
  EXPECT_NE(used[0], used[1]);
  EXPECT_NE(used[1], used[2]);
  EXPECT_NE(used[0], used[2]);
  // Three threads are inside the look-up at once.
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return fake.heldCount() == 3; }));
  // At the limit, the next goes to the least loaded: the earliest on ties.
  EXPECT_EQ(pool.nextResolver(), used[0]);

  fake.release();
  ASSERT_TRUE(runUntilLines(3));
  // The three threads finish in no fixed order, so the lines are sorted before they are compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"held resolved 127.0.0.1::5900",
                                             "held resolved 127.0.0.1::5901",
                                             "held resolved 127.0.0.1::5902"}));
  // A resolver that is still busy would survive the idle check, so all three must be idle before
  // it runs.
  ASSERT_TRUE(iotest::runUntil(
      loop, [&] { return used[0]->load() == 0 && used[1]->load() == 0 && used[2]->load() == 0; }));

  // The idle timer fires (called here rather than waited for): one remains.
  EXPECT_FALSE(pool.handleTimeout(nullptr));
  EXPECT_EQ(pool.resolverCount(), 1);
  // The check has deleted two of the resolvers in used, so the pool is asked again. The lookups
  // were released earlier, so "held.test" is now answered without waiting.
  io::IpResolver* left = pool.nextResolver();
  left->resolve(&rec("after"), "held.test", 7, 2);
  ASSERT_TRUE(runUntilLines(4));
  EXPECT_EQ(lines[3], "after resolved 127.0.0.1::7");
}

TEST_F(ResolverTest, ProcessPool) {
  io::IpResolver* r = io::IpResolverMgr::getResolver();
  ASSERT_NE(r, nullptr);
  Recorder& a = rec("a");
  r->resolve(&a, "localhost", 5900, 2);
  ASSERT_TRUE(runUntilLines(1));
  EXPECT_EQ(lines[0], "a resolved 127.0.0.1::5900");
  // The pool outlives this test, so the lookup has to be finished before the recorder goes. An
  // idle resolver is also what makes the next call return the same one.
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return r->load() == 0; }));
  EXPECT_EQ(io::IpResolverMgr::getResolver(), r);
}

}  // namespace
