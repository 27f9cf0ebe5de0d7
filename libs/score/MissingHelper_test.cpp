/*
 * Takes one MissingHelper through failure, repeated failure, recovery and a new failure, comparing
 * the captured log with the event database after each stage. A second helper without a database
 * shows that the log line does not depend on the event.
 */
#include "libs/score/MissingHelper.h"

#include <gtest/gtest.h>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "libs/score/StatusEventDb.h"

namespace score {
namespace {

TEST(MissingHelperTest, OneLineAndOneEventUntilTheProgramRunsAgain) {
  iotest::ScopedLog log{"*:iotest:100"};
  // The title is compared as English text, so the locale is fixed before any message is looked up.
  loc::LocaleSetter english{"en_US"};
  io::MsgIpc ui(nullptr, "Ui");
  StatusEventDb events(&ui, false);
  // Counts over the whole captured log, so the expected values only grow: 1, then 2 after the
  // restart, then 3 for the second helper.
  auto lines = [] {
    return iotest::CaptureDest::instance().count(
        "HelperProgram", "ktvqx cannot be started; things turned off: gone");
  };
  {
    // Lives in an inner block so that its destructor runs while the database is still there to be
    // asked.
    MissingHelper missing(&events, "ktvqx", "things", "score_feature_ui");
    EXPECT_TRUE(missing.failed("gone"));
    EXPECT_FALSE(missing.failed("gone"));
    EXPECT_FALSE(missing.failed("still gone"));
    EXPECT_EQ(lines(), 1);
    EXPECT_EQ(events.getAllEvents().size(), 1u);
    std::unique_ptr<StatusEvent> event = events.getEvent("HelperMissing-ktvqx");
    ASSERT_TRUE(event);
    EXPECT_STREQ(event->title.c_str(), "Status window and notifications is off");
    EXPECT_EQ(event->severity, StatusEvent::kWarning);

    missing.started();
    EXPECT_FALSE(missing.isOff());
    EXPECT_TRUE(events.getAllEvents().empty());
    EXPECT_TRUE(missing.failed("gone"));
    EXPECT_EQ(lines(), 2);
    EXPECT_EQ(events.getAllEvents().size(), 1u);
  }
  EXPECT_TRUE(events.getAllEvents().empty()) << "the event goes with its owner";

  MissingHelper lineOnly(nullptr, "ktvqx", "things", "score_feature_ui");
  EXPECT_TRUE(lineOnly.failed("gone"));
  EXPECT_EQ(lines(), 3);
}

}  // namespace
}  // namespace score
