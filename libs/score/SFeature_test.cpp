/*
 * Tests features together with a real SFeatureManager: the order of hook and observer calls, the
 * modules in each core, lookup by name, and the factory registrations of security features. Hooks
 * and observers write into one shared Events list, so a single comparison checks both what ran and
 * in which order. Module and registration lifetimes are checked through live counters.
 */
#include "libs/score/SFeature.h"

#include <gtest/gtest.h>

#include "kqcore/base/os/TestLogCapture.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SFeatureSecurity.h"
#include "libs/score/TestCore_test.h"

namespace score {
namespace {

struct Observer : feature::Feature::Observer {
  explicit Observer(Events* e) : events(e) {}
  void featureChanged(feature::Feature* f) override {
    events->push_back(std::string("observer ") + f->getName());
  }
  Events* events;
};

// The manager deletes its features, so the fixture never deletes `a`. `events` is declared before
// `mgr` and therefore outlives the features that write to it.
class SFeatureTest : public ::testing::Test {
 protected:
  Events events;
  SFeatureManager mgr;
  TestFeature* a = new TestFeature("A", &mgr, &events);
  Observer observer{&events};
};

// The two directions mirror each other: on enabling the feature's own hook comes first, so
// observers find it ready; on disabling the observers come first, while it can still be used.
TEST_F(SFeatureTest, ReadyBeforeObserversOnEnableAndUsableWhileTheyReactOnDisable) {
  a->registerObserver(&observer, true);
  a->setEnabled(true);
  a->setEnabled(true);  // no change: nothing runs
  EXPECT_EQ(events, (Events{"hook A", "observer A"}));
  events.clear();
  a->setEnabled(false);
  EXPECT_EQ(events, (Events{"observer A", "hook A"}));
}

// A refused enable notifies in the order of a disable, observer before hook. The core is added
// beforehand so that a module made by mistake would show in its list.
TEST_F(SFeatureTest, FailedEnableIsLoggedAndTellsObserversFirstWithoutModule) {
  os::TestLogCapture::Route route("Feature:oscap:100");
  TestCore core;
  mgr.addCore(&core, true);
  a->allowed = false;
  a->registerObserver(&observer, true);
  a->setEnabled(true);
  EXPECT_EQ(events, (Events{"observer A", "hook A"}));
  EXPECT_EQ(os::TestLogCapture::instance().count("Feature: Enable A (failed)"), 1);
  EXPECT_TRUE(core.modules.empty());
  mgr.addCore(&core, false);
}

// Two registrations and one removal must leave none; a removal that took only one copy would still
// record "observer A".
TEST_F(SFeatureTest, ObserverRemovalDropsEveryCopy) {
  a->registerObserver(&observer, true);
  a->registerObserver(&observer, true);
  a->registerObserver(&observer, false);
  a->setEnabled(true);
  EXPECT_EQ(events, (Events{"hook A"}));
}

TEST_F(SFeatureTest, ModulesFollowTheStateInEveryCore) {
  TestCore one, two;
  // Enabled before any core exists, so the modules come from addCore here; after the later disable
  // and enable they come from onEnabledChanged.
  a->setEnabled(true);
  mgr.addCore(&one, true);
  mgr.addCore(&two, true);
  EXPECT_EQ(one.configChanges, 1);
  ASSERT_EQ(one.modules.size(), 1u);
  ASSERT_EQ(two.modules.size(), 1u);
  EXPECT_EQ(a->findModule(&two), two.modules[0]);
  EXPECT_EQ(a->alive, 2);

  a->setEnabled(false);
  EXPECT_TRUE(one.modules.empty());
  EXPECT_TRUE(two.modules.empty());
  EXPECT_EQ(a->alive, 0);

  a->setEnabled(true);
  EXPECT_EQ(a->alive, 2);
  // Only the leaving core loses its module: the live count falls from 2 to 1, and `two` stays on
  // the manager's list.
  mgr.addCore(&one, false);
  EXPECT_TRUE(one.uiClosed);
  EXPECT_TRUE(one.modules.empty());
  EXPECT_EQ(a->findModule(&one), nullptr);
  EXPECT_EQ(a->alive, 1);
  EXPECT_EQ(mgr.cores(), (std::vector<SModuleMgr*>{&two}));
  // The cores are locals and die before the fixture's manager, so each has to leave before the
  // test ends.
  mgr.addCore(&two, false);
  EXPECT_EQ(a->alive, 0);
}

// Names are case-sensitive: enabling "a" only logs an error and leaves "A" disabled.
TEST_F(SFeatureTest, NamesAreExactAndUnknownOnesAreLogged) {
  os::TestLogCapture::Route route("FeatureMgr:oscap:0");
  EXPECT_EQ(mgr.findFeature("A"), a);
  EXPECT_EQ(mgr.findFeature("a"), nullptr);
  mgr.enable("a", true);
  EXPECT_FALSE(a->isEnabled());
  EXPECT_EQ(os::TestLogCapture::instance().count("Cannot enable unknown feature: a"), 1);
  mgr.enable("A", true);
  EXPECT_TRUE(a->isEnabled());
}

TEST_F(SFeatureTest, DeletingAFeatureTakesItOffTheList) {
  auto* b = new TestFeature("B", &mgr, &events);
  delete a;
  EXPECT_EQ(mgr.features(), (std::vector<feature::Feature*>{b}));
}

// Counts itself in and out, so `live` shows how many registrations exist at the moment.
struct TestRegistration : SFeatureSecurity::Registration {
  explicit TestRegistration(int* live) : live(live) { ++*live; }
  ~TestRegistration() override { --*live; }
  int* live;
};

struct SecurityFeature : SFeatureSecurity {
  using SFeatureSecurity::SFeatureSecurity;
  void registerFactories() override {
    ++calls;
    secTypes.push_back(std::make_unique<TestRegistration>(&live));
    ciphers.push_back(std::make_unique<TestRegistration>(&live));
    auths.push_back(std::make_unique<TestRegistration>(&live));
  }
  int calls = 0;
  int live = 0;
};

TEST(SFeatureSecurityTest, RegistersOnceWhileEnabledAndWithdrawsOnDisable) {
  SFeatureManager mgr;
  auto* f = new SecurityFeature("Sec", &mgr);
  f->setEnabled(true);
  // Repeats the notification without a change of state. The three lists are already filled, so
  // registerFactories must not run again: one call, three live registrations.
  f->notifyEnabledChanged();
  EXPECT_EQ(f->calls, 1);
  EXPECT_EQ(f->live, 3);
  f->setEnabled(false);
  EXPECT_EQ(f->live, 0);
  f->setEnabled(true);
  // Disabling emptied the lists, so this enable registers afresh: a second call, and three live
  // registrations instead of six.
  EXPECT_EQ(f->calls, 2);
  EXPECT_EQ(f->live, 3);
}

// A new manager has its factory managers but no feature that registered anything with them, so
// neither way to security is open.
TEST(SFeatureManagerTest, NoSecurityWithoutRegistrations) {
  SFeatureManager mgr;
  EXPECT_FALSE(mgr.hasSecurity());
  EXPECT_EQ(SFeatureManager::instance(), &mgr);
}

}  // namespace
}  // namespace score
