#include "kqcore/base/os/PowerMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/PlatHooks.h"
#include "kqcore/base/plat/AbsoluteTimer.h"

namespace os {
namespace {

plat::Time fakeWall = 0;
plat::Time fakeMono = 0;
plat::Time readWall() {
  return fakeWall;
}
plat::Time readMono() {
  return fakeMono;
}

struct Resumed : PowerMonitor::Callback {
  Resumed(std::vector<std::string>* log, const char* name) : log(log), name(name) {}
  void systemResumed() override { log->push_back(name); }
  std::vector<std::string>* log;
  std::string name;
};

bool listed(PowerMonitor::Callback* cb) {
  auto& list = PowerMonitor::getCallbacks();
  return std::count(list.begin(), list.end(), cb) == 1;
}

// A loop for the monitor's timer and fake clocks; every slot is cleared.
class PowerMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeWall = 1000 * plat::kTimeUnitsPerSec;
    fakeMono = 10 * plat::kTimeUnitsPerSec;
    PowerMonitor::setClocks(&readWall, &readMono);
  }
  void TearDown() override {
    for (auto* slot : {&slotA, &slotB}) PowerMonitor::setCallback(*slot, nullptr, false);
    PowerMonitor::stop();
    PowerMonitor::setClocks(nullptr, nullptr);
  }
  void advance(double wallSec, double monoSec) {
    fakeWall += plat::Time(wallSec * plat::kTimeUnitsPerSec);
    fakeMono += plat::Time(monoSec * plat::kTimeUnitsPerSec);
  }

  io::FdSelectManager loop;
  std::vector<std::string> log;
  Resumed a{&log, "a"}, b{&log, "b"};
  PowerMonitor::Callback* slotA = nullptr;
  PowerMonitor::Callback* slotB = nullptr;
};

TEST_F(PowerMonitorTest, SlotsShareOneListEntry) {
  PowerMonitor::setCallback(slotA, &a, true);
  EXPECT_TRUE(PowerMonitor::isMonitoring());
  PowerMonitor::setCallback(slotB, &a, true);
  EXPECT_EQ(PowerMonitor::getCallbacks().size(), 1u);
  // Clearing one slot removes the entry although the other still points at
  // it, and the empty list stops the monitor.
  PowerMonitor::setCallback(slotA, nullptr, true);
  EXPECT_EQ(slotA, nullptr);
  EXPECT_EQ(slotB, &a);
  EXPECT_TRUE(PowerMonitor::getCallbacks().empty());
  EXPECT_FALSE(PowerMonitor::isMonitoring());
  // Moving a slot to another callback.
  PowerMonitor::setCallback(slotB, &b, false);
  EXPECT_TRUE(listed(&b));
  EXPECT_FALSE(PowerMonitor::isMonitoring());
  PowerMonitor::setCallback(slotA, &a, true);
  EXPECT_TRUE(PowerMonitor::isMonitoring());
  EXPECT_TRUE(listed(&a) && listed(&b));
}

TEST_F(PowerMonitorTest, SuspendIsNoticedAndSmallJumpsAreNot) {
  PowerMonitor::setCallback(slotA, &a, true);
  PowerMonitor::setCallback(slotB, &b, true);
  advance(5, 5);
  EXPECT_FALSE(PowerMonitor::checkNow());
  // 60 s asleep: the monotonic clock stood still.
  advance(65, 5);
  EXPECT_TRUE(PowerMonitor::checkNow());
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  advance(5.05, 5);
  EXPECT_FALSE(PowerMonitor::checkNow());
  // A clock set back only lowers the reference.
  advance(-10, 5);
  EXPECT_FALSE(PowerMonitor::checkNow());
  advance(5.05, 5);
  EXPECT_FALSE(PowerMonitor::checkNow());
  EXPECT_EQ(log.size(), 2u);
  PowerMonitor::stop();
  EXPECT_FALSE(PowerMonitor::checkNow());
}

// Runs `action` when told of a resume.
struct OnResume : PowerMonitor::Callback {
  explicit OnResume(std::function<void()> action) : action(std::move(action)) {}
  void systemResumed() override {
    calls++;
    action();
  }
  std::function<void()> action;
  int calls = 0;
};

// Callbacks that empty the list delete the monitor in the middle of its
// check, both from checkNow and from the monitor's own timer.
TEST_F(PowerMonitorTest, CallbackMayStopTheMonitor) {
  OnResume last([this] {
    PowerMonitor::setCallback(slotA, nullptr, false);
    PowerMonitor::setCallback(slotB, nullptr, false);
  });
  Resumed left{&log, "left"};
  PowerMonitor::setCallback(slotA, &last, true);
  PowerMonitor::setCallback(slotB, &left, true);
  advance(65, 5);
  EXPECT_TRUE(PowerMonitor::checkNow());
  EXPECT_EQ(last.calls, 1);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(PowerMonitor::isMonitoring());

  // One-shot: the only callback leaves when the timer's check reports.
  OnResume once([this] { PowerMonitor::setCallback(slotA, nullptr, false); });
  PowerMonitor::setCallback(slotA, &once, true);
  ASSERT_TRUE(PowerMonitor::isMonitoring());
  advance(65, 5);
  for (int i = 0; i < 600 && once.calls == 0; i++) loop.processEvents(100);
  EXPECT_EQ(once.calls, 1);
  EXPECT_FALSE(PowerMonitor::isMonitoring());
}

struct NoDeadline : plat::AbsoluteTimer::Callback {
  void handleAbsoluteTimeout(plat::AbsoluteTimer*) override {}
};

TEST_F(PowerMonitorTest, WallClockTimersRegisterThroughThePlatformHook) {
  installPlatHooks();
  NoDeadline cb;
  plat::AbsoluteTimer timer(&cb);
  timer.start(plat::getTime() + 3600 * plat::kTimeUnitsPerSec);
  EXPECT_TRUE(listed(&timer));
  EXPECT_TRUE(PowerMonitor::isMonitoring());
  timer.stop();
  EXPECT_TRUE(PowerMonitor::getCallbacks().empty());
  EXPECT_FALSE(PowerMonitor::isMonitoring());
}

}  // namespace
}  // namespace os
