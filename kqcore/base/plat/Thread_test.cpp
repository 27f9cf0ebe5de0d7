/*
 * Checks named threads, recursive mutexes and condition variables by running real threads and by
 * reading the lifecycle lines that the thread class reports through a replaceable log hook. The
 * fixture's hook stores those lines in one process-wide list, and the tests search it by thread
 * name, so names must differ between runs. Plain fields written by a worker are read after join(),
 * which orders the accesses. Where a test must catch a thread in mid-step, it polls a state or
 * holds the thread with a latch, and gives up after ten seconds.
 */
#include "kqcore/base/plat/Thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/plat/Condition.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/Time.h"

namespace {

// Collects the lifecycle lines of the threads named in the test.
class ThreadLog {
 public:
  static void hook(int level, const char* text) {
    Lock lock(mutex());
    lines().push_back({level, text});
  }
  // A line is an event padded to nine columns, a blank, then the name and another blank.
  static std::vector<std::string> eventsOf(const std::string& name) {
    Lock lock(mutex());
    std::vector<std::string> out;
    for (auto& [level, text] : lines()) {
      EXPECT_EQ(level, 100);
      std::string event = text.substr(0, 9);
      event.erase(event.find_last_not_of(' ') + 1);
      // The blank after the name keeps "join-late-j1" from matching a line of "join-late-j10".
      if (text.compare(10, name.size() + 1, name + " ") == 0) out.push_back(event);
    }
    return out;
  }
  // Returns the first match, or an empty string. The event is compared as a prefix, so "join"
  // would also accept a "joined" line.
  static std::string lineOf(const std::string& name, const std::string& event) {
    Lock lock(mutex());
    for (auto& [level, text] : lines())
      if (text.compare(0, event.size(), event) == 0 &&
          text.compare(10, name.size() + 1, name + " ") == 0)
        return text;
    return "";
  }

 private:
  using Lock = plat::Lock;
  static plat::Mutex& mutex() {
    static plat::Mutex m;
    return m;
  }
  static std::vector<std::pair<int, std::string>>& lines() {
    static std::vector<std::pair<int, std::string>> l;
    return l;
  }
};

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = plat::threadLogHook();
    plat::setThreadLogHook(&ThreadLog::hook);
  }
  void TearDown() override { plat::setThreadLogHook(saved_); }

 private:
  plat::ThreadLogFn saved_ = nullptr;
};

// Records what the thread passes to run() and what current() reports there. Counting comes before
// the throw, so a failing run is counted too.
struct CountingRunner : plat::ThreadRunner {
  void run(plat::Thread* t) override {
    runs++;
    self = t;
    current = plat::Thread::current();
    if (fail) throw plat::Exception("boom");
  }
  std::atomic<int> runs{0};
  plat::Thread* self = nullptr;
  plat::Thread* current = nullptr;
  bool fail = false;
};

// Polls about once a millisecond and gives up after 10000 ms (100000000 time units), so a hang
// becomes a test failure.
bool waitForState(plat::Thread& t, int state) {
  plat::Time limit = plat::getMonoTime() + 10000 * plat::kTimeUnitsPerMs;
  while (t.getState() != state) {
    if (plat::getMonoTime() > limit) return false;
    plat::sleepMs(1);
  }
  return true;
}

TEST_F(ThreadTest, NeverStartedThreadCreatesNoSystemThread) {
  {
    plat::Thread t("idle-thread", nullptr);
    EXPECT_EQ(t.getState(), plat::Thread::kCreated);
    EXPECT_EQ(t.getId(), pthread_t(0));
    EXPECT_EQ(ThreadLog::lineOf("idle-thread", "created"), "created   idle-thread 0");
  }
  EXPECT_EQ(ThreadLog::eventsOf("idle-thread"),
            (std::vector<std::string>{"created", "destroy", "join", "joined", "destroyed"}));
}

TEST_F(ThreadTest, RunsTheBodyOnceAndLogsEachStep) {
  CountingRunner runner;
  {
    plat::Thread t("worker-ok", &runner);
    t.start();
    // A second start must be ignored, both here and after the join below, so runs stays 1.
    t.start();
    t.join();
    EXPECT_EQ(t.getState(), plat::Thread::kJoined);
    EXPECT_EQ(runner.runs, 1);
    EXPECT_EQ(runner.self, &t);
    EXPECT_EQ(runner.current, &t);
    t.start();
    EXPECT_EQ(runner.runs, 1);
    char id[32];
    snprintf(id, sizeof id, "%lx", static_cast<unsigned long>(t.getId()));
    EXPECT_EQ(ThreadLog::lineOf("worker-ok", "started"), std::string("started   worker-ok ") + id);
  }
  // "join" may come before the worker's own lines; everything else is ordered.
  std::vector<std::string> events = ThreadLog::eventsOf("worker-ok");
  ASSERT_EQ(events.size(), 7u);
  auto joinAt = std::find(events.begin(), events.end(), "join");
  ASSERT_NE(joinAt, events.end());
  // "created" comes first and "joined" after the call, so "join" can land at index 1, 2 or 3,
  // depending on how far the worker got.
  EXPECT_LT(joinAt - events.begin(), 4);
  events.erase(joinAt);
  EXPECT_EQ(events, (std::vector<std::string>{"created", "started", "stopped", "joined", "destroy",
                                              "destroyed"}));
}

TEST_F(ThreadTest, FailingBodyIsLoggedAndStops) {
  CountingRunner runner;
  runner.fail = true;
  // Declared after the runner, so it is destroyed first and the runner outlives the worker.
  plat::Thread t("worker-bad", &runner);
  t.start();
  // Waits on the state instead of joining, so the "failed" line must already be logged when the
  // state becomes kStopped.
  ASSERT_TRUE(waitForState(t, plat::Thread::kStopped));
  std::string line = ThreadLog::lineOf("worker-bad", "failed");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.substr(line.size() - 6), ": boom");
  EXPECT_EQ(line.substr(0, 10), "failed    ");
  EXPECT_TRUE(ThreadLog::lineOf("worker-bad", "stopped").empty());
}

TEST_F(ThreadTest, DerivedClassMayReplaceRun) {
  struct Own : plat::Thread {
    Own() : plat::Thread("own-run", nullptr) {}
    // Joins before the derived part is destroyed; when the base destructor runs, ran and this
    // override are gone.
    ~Own() override { join(); }
    void run() override { ran = true; }
    bool ran = false;
  } t;
  t.start();
  t.join();
  EXPECT_TRUE(t.ran);
}

// Kernel run state of a thread of this process ('S' while it sleeps on a
// lock or condition), or 0 when unknown.
char taskState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold blanks or ')', so the last ')' is the one that counts.
  // In "12 (a b) S 1" the state is two characters after it.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

bool waitUntil(const std::function<bool()>& done) {
  plat::Time limit = plat::getMonoTime() + 10000 * plat::kTimeUnitsPerMs;
  while (!done()) {
    if (plat::getMonoTime() > limit) return false;
    plat::sleepMs(1);
  }
  return true;
}

// A log hook that holds the first "joined" line of one thread until released,
// so that a join is caught between marking the thread joined and finishing.
struct JoinedLogGate {
  static void hook(int level, const char* text) {
    // Stored before blocking, so the log can be searched while this thread is held.
    ThreadLog::hook(level, text);
    std::unique_lock<std::mutex> lock(m);
    std::string line(text);
    if (!armed || line.compare(0, 7, "joined ") != 0 ||
        line.compare(10, name.size() + 1, name + " ") != 0)
      return;
    // Disarmed at the first match, so a further "joined" line of the same thread would pass.
    armed = false;
    holding = true;
    cv.notify_all();
    cv.wait(lock, [] { return !holding; });
  }
  static void release() {
    std::lock_guard<std::mutex> lock(m);
    holding = false;
    cv.notify_all();
  }
  static bool isHolding() {
    std::lock_guard<std::mutex> lock(m);
    return holding;
  }
  static inline std::mutex m;
  static inline std::condition_variable cv;
  static inline std::string name;
  static inline bool armed = false;
  static inline bool holding = false;
};

// Two threads join at once; the later one (by join() or by destroying the
// object) must not return before the first join has finished: not while the
// body runs, nor while the first join is still logging "joined".
TEST_F(ThreadTest, LaterJoinerWaitsForTheFirstJoin) {
  // The two flags give four runs: how the second joiner enters, and whether the first is caught
  // while the body runs or while it logs "joined".
  struct Case {
    bool viaDestructor;
    bool duringJoinedLog;
    const char* name;
  };
  for (const Case& c : {Case{false, false, "join-twice-j"}, Case{true, false, "join-twice-d"},
                        Case{false, true, "join-late-j"}, Case{true, true, "join-late-d"}}) {
    SCOPED_TRACE(c.name);
    // The log keeps earlier runs' lines: give each run its own name.
    static int run = 0;
    const std::string name = c.name + std::to_string(++run);
    struct LatchRunner : plat::ThreadRunner {
      void run(plat::Thread*) override {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return released; });
        bodyDone = true;
      }
      void release() {
        {
          std::lock_guard<std::mutex> lock(m);
          released = true;
        }
        cv.notify_all();
      }
      std::mutex m;
      std::condition_variable cv;
      bool released = false;
      std::atomic<bool> bodyDone{false};
    } body;
    if (c.duringJoinedLog) {
      {
        std::lock_guard<std::mutex> lock(JoinedLogGate::m);
        JoinedLogGate::name = name;
        JoinedLogGate::armed = true;
      }
      plat::setThreadLogHook(&JoinedLogGate::hook);
      // Released ahead of the start, so the body runs through and the first join gets as far as
      // logging "joined".
      body.release();
    }
    auto* t = new plat::Thread(name.c_str(), &body);
    t->start();
    auto joins = [&] {
      std::vector<std::string> e = ThreadLog::eventsOf(name);
      return std::count(e.begin(), e.end(), "join");
    };

    std::thread first([t] { t->join(); });
    // The first joiner must be inside join() before the second is started, or the roles could
    // swap.
    if (c.duringJoinedLog)
      ASSERT_TRUE(waitUntil(&JoinedLogGate::isHolding));
    else
      ASSERT_TRUE(waitUntil([&] { return joins() == 1; }));

    std::atomic<pid_t> laterTid{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> bodyDoneAtReturn{false};
    std::thread later([&] {
      laterTid = gettid();
      if (c.viaDestructor)
        delete t;
      else
        t->join();
      bodyDoneAtReturn = body.bodyDone.load();
      returned = true;
    });
    // Either the later joiner returned (the fault) or it sleeps inside join.
    ASSERT_TRUE(
        waitUntil([&] { return returned || (joins() == 2 && taskState(laterTid) == 'S'); }));
    EXPECT_FALSE(returned);

    if (c.duringJoinedLog)
      JoinedLogGate::release();
    else
      body.release();
    later.join();
    first.join();
    // Both joiners are finished, so neither is inside the gate when the hook changes.
    plat::setThreadLogHook(&ThreadLog::hook);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(bodyDoneAtReturn);
    // In the destructor runs t is already deleted and must not be touched.
    if (!c.viaDestructor) {
      EXPECT_EQ(t->getState(), plat::Thread::kJoined);
      delete t;
    }
  }
}

TEST_F(ThreadTest, MainThreadIsNative) {
  plat::Thread* a = plat::Thread::current();
  plat::Thread* b = plat::Thread::current();
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a->getName(), "Native");
  EXPECT_EQ(a->getState(), plat::Thread::kNative);
  EXPECT_TRUE(pthread_equal(a->getId(), pthread_self()));
  a->join();  // returns at once
  EXPECT_EQ(a->getState(), plat::Thread::kNative);
}

TEST(MutexTest, RecursiveLocking) {
  plat::Mutex m;
  m.lock();
  m.lock();
  // The owner's tryLock() adds a third level, so three unlocks are needed to free the mutex.
  EXPECT_TRUE(m.tryLock());
  m.unlock();
  m.unlock();
  m.unlock();
  {
    plat::Lock a(m);
    plat::Lock b(m);
  }
  // Free again: another thread gets it.
  std::atomic<bool> got{false};
  struct TryRunner : plat::ThreadRunner {
    TryRunner(plat::Mutex& m, std::atomic<bool>& got) : m(m), got(got) {}
    void run(plat::Thread*) override {
      // Tried on another thread, since the owner would succeed even with a level still held.
      got = m.tryLock();
      if (got) m.unlock();
    }
    plat::Mutex& m;
    std::atomic<bool>& got;
  } runner(m, got);
  plat::Thread t("try-lock", &runner);
  t.start();
  t.join();
  EXPECT_TRUE(got);
}

// The stage moves through 0, 1, 2 and 3: the signaller sets 1 and 3, the test thread sets 2. The
// waits loop on stage, so a spurious wakeup does no harm.
TEST(ConditionTest, WaitsUntilSignalled) {
  plat::Mutex m;
  plat::Condition cond(&m);
  int stage = 0;
  struct Signaller : plat::ThreadRunner {
    Signaller(plat::Mutex& m, plat::Condition& c, int& stage) : m(m), c(c), stage(stage) {}
    void run(plat::Thread*) override {
      plat::Lock lock(m);
      stage = 1;
      c.broadcast();
      while (stage != 2) c.wait();
      stage = 3;
      c.signal();
    }
    plat::Mutex& m;
    plat::Condition& c;
    int& stage;
  } runner(m, cond, stage);
  plat::Thread t("signaller", &runner);
  {
    plat::Lock lock(m);
    // Started with the mutex held: the signaller cannot set stage 1 until the wait below gives the
    // mutex up, so its broadcast is not missed.
    t.start();
    while (stage != 1) EXPECT_TRUE(cond.wait(-1));
    stage = 2;
    cond.signal();
    while (stage != 3) cond.wait();
  }
  t.join();
  EXPECT_EQ(stage, 3);
}

TEST(ConditionDeathTest, TimedWaitIsNotSupported) {
  // The threadsafe style runs the death statement in a freshly executed process, which matters
  // because earlier tests may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  plat::Mutex m;
  plat::Condition cond(&m);
  EXPECT_DEATH(
      {
        m.lock();
        cond.wait(5);
      },
      "timeoutMs == -1.*Condition timed wait not implemented yet");
}

}  // namespace
