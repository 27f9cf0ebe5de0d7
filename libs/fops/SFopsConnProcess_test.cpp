// One connection's helper owner fed a payload a little at a time: what is
// collected while the helper starts, and the bound on it.
#include "libs/fops/SFopsConnProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/fops/FopsTestSupport_test.h"

namespace fops {
namespace {

using test::FakeUserHelper;
using test::HelperEnd;
using test::TrickleStream;

class FopsConnProcessTest : public svr::test::ServerTest {
 protected:
  FopsConnProcessTest() {
    viewer = connected();
    owner = std::make_unique<SFopsConnProcess>(server->getClients().front(), nullptr, &helper);
  }
  ~FopsConnProcessTest() override {
    // The owner goes before the viewer, because it holds a raw pointer to that viewer's
    // connection.
    owner.reset();
    viewer.reset();
  }
  bool waitFor(const std::function<bool()>& done) { return iotest::runUntil(mgr, done, 20000, 5); }
  std::string nextCFops() {
    std::string payload;
    EXPECT_EQ(step([&] { payload = viewer->nextExtensionMessage("CFops"); }), "");
    return payload;
  }

  FakeUserHelper helper;
  std::unique_ptr<refviewer::Viewer> viewer;
  std::unique_ptr<SFopsConnProcess> owner;
};

// What came before the connection is sent as the initial message. The tail opens a second message
// that stays open across two calls, so "second half" and "." arrive as one body.
TEST_F(FopsConnProcessTest, APayloadStillArrivingWhenTheHelperConnectsIsSplit) {
  TrickleStream in;
  in.add("first half, ");
  EXPECT_FALSE(owner->processMsg(in));
  ASSERT_EQ(helper.launches.size(), 1u);
  HelperEnd end;
  end.attach(helper, 0);
  in.add("second half");
  EXPECT_FALSE(owner->processMsg(in));
  in.add(".");
  in.finish();
  EXPECT_TRUE(owner->processMsg(in));
  ASSERT_TRUE(waitFor([&] { return end.bodies.size() == 2; }));
  EXPECT_EQ(end.bodies, (std::vector<std::string>{"first half, ", "second half."}));
}

TEST_F(FopsConnProcessTest, MoreThanTheBoundWhileStartingFailsTheViewerAndDropsTheRest) {
  TrickleStream in;
  in.add(std::string(SFopsConnProcess::kMaxPending - 10, 'a'));
  EXPECT_FALSE(owner->processMsg(in));
  EXPECT_EQ(owner->pendingBytes(), SFopsConnProcess::kMaxPending - 10);
  // Ten of these 100 bytes fill pending_ to the bound, which fails the collection; the other 90
  // are skipped.
  in.add(std::string(100, 'b'));
  EXPECT_FALSE(owner->processMsg(in)) << "the rest of the payload is still to come";
  EXPECT_EQ(owner->pendingBytes(), 0u);
  // The first byte is the length of the ten letters. It is a literal of its own because the F that
  // follows would be read as a further hex digit.
  EXPECT_EQ(nextCFops(), std::string("\x0a") + "FopsFailed");
  in.add(std::string(5000, 'c'));
  in.finish();
  EXPECT_TRUE(owner->processMsg(in)) << "consumed and dropped";
  EXPECT_TRUE(in.atEnd());

  TrickleStream later;
  later.add("while it still starts");
  later.finish();
  EXPECT_TRUE(owner->processMsg(later));
  EXPECT_EQ(owner->pendingBytes(), 0u);

  // The helper that comes up after all is let go with nothing sent.
  HelperEnd dropped;
  dropped.attach(helper, 0);
  ASSERT_TRUE(waitFor([&] { return dropped.closed; }));
  EXPECT_TRUE(dropped.bodies.empty());

  // The discarded helper ended the first launch, so this payload may start another, at index 1.
  TrickleStream fresh;
  fresh.add("ls");
  fresh.finish();
  EXPECT_TRUE(owner->processMsg(fresh));
  ASSERT_EQ(helper.launches.size(), 2u);
  HelperEnd end;
  end.attach(helper, 1);
  ASSERT_TRUE(waitFor([&] { return end.bodies.size() == 1; }));
  EXPECT_EQ(end.bodies, std::vector<std::string>{"ls"});
}

TEST_F(FopsConnProcessTest, APayloadCutShortByAFailedLaunchIsNotFinishedForTheNextHelper) {
  TrickleStream in;
  in.add("delete ");
  EXPECT_FALSE(owner->processMsg(in));
  helper.launches.at(0).callback->launchFailed(&helper, plat::Exception("gone"));
  EXPECT_EQ(nextCFops(), std::string("\x0a") + "FopsFailed");
  // Without the check on inPayload_, this tail would start a helper and reach it as a request of
  // its own.
  in.add("everything");
  in.finish();
  EXPECT_TRUE(owner->processMsg(in));
  EXPECT_EQ(helper.launches.size(), 1u) << "the tail starts nothing";
  EXPECT_EQ(owner->pendingBytes(), 0u);
}

}  // namespace
}  // namespace fops
