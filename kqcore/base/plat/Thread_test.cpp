#include "kqcore/base/plat/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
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
  static std::vector<std::string> eventsOf(const std::string& name) {
    Lock lock(mutex());
    std::vector<std::string> out;
    for (auto& [level, text] : lines()) {
      EXPECT_EQ(level, 100);
      std::string event = text.substr(0, 9);
      event.erase(event.find_last_not_of(' ') + 1);
      if (text.compare(10, name.size() + 1, name + " ") == 0) out.push_back(event);
    }
    return out;
  }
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
  EXPECT_LT(joinAt - events.begin(), 4);
  events.erase(joinAt);
  EXPECT_EQ(events, (std::vector<std::string>{"created", "started", "stopped", "joined", "destroy",
                                              "destroyed"}));
}

TEST_F(ThreadTest, FailingBodyIsLoggedAndStops) {
  CountingRunner runner;
  runner.fail = true;
  plat::Thread t("worker-bad", &runner);
  t.start();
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
    ~Own() override { join(); }
    void run() override { ran = true; }
    bool ran = false;
  } t;
  t.start();
  t.join();
  EXPECT_TRUE(t.ran);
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
