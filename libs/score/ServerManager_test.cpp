/*
 * Checks ServerManager with two recording features, one of which takes "-opt VALUE", and two
 * parameters in the global Configuration. Command lines are built as writable, null-terminated
 * arrays, run through processCommandLine, and then compared with the option value, the parameter
 * value and the recorded hooks. The parameters outlive each test, so the fixture resets them.
 */
#include "libs/score/ServerManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/score/TestCore_test.h"

namespace score {
namespace {

plat::StringParameter testParam("ScoreTestParam", "A parameter for the tests", "");
plat::StringParameter testSecret("ScoreTestSecret", "A secret for the tests", "", false, nullptr,
                                 "secret");

// Takes "-opt VALUE".
struct OptionFeature : TestFeature {
  using TestFeature::TestFeature;
  bool processArg(char*** cursor) override {
    // A nonzero strcmp means another word. "-opt" as the last word is refused as well, with the
    // cursor unmoved, because there is no value to step to.
    if (std::strcmp(**cursor, "-opt") || !(*cursor)[1]) return false;
    ++*cursor;
    value = **cursor;
    return true;
  }
  std::string value;
};

// The pointers lead into the buffers of `words`, so the strings must not change afterwards, and a
// copied Args would still point into its source.
struct Args {
  explicit Args(std::vector<std::string> words) : words(std::move(words)) {
    // `this->words` is needed: plain `words` names the parameter, which has already been moved
    // from.
    for (auto& w : this->words) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
};

// Returns instead of ending the process, so the exit code seen is the one from processCommandLine.
// It writes to stderr because that is the stream EXPECT_EXIT matches.
void usageToStderr(int mode, plat::Configuration*) {
  std::fprintf(stderr, "mode=%d param=%s\n", mode, testParam.getValue().c_str());
}

class ServerManagerTest : public ::testing::Test {
 protected:
  ServerManagerTest() { os::useEnglishTexts(); }
  ~ServerManagerTest() override {
    testParam.resetToDefault(false);
    testSecret.resetToDefault(false);
  }
  Events events;
  ServerManager mgr{3, 1};
  // Created in the order A, B, which the expected event lists repeat.
  OptionFeature* a = new OptionFeature("A", &mgr, &events);
  TestFeature* b = new TestFeature("B", &mgr, &events);
};

TEST_F(ServerManagerTest, EachPassCoversEveryFeatureBeforeTheNext) {
  mgr.runInitPasses();
  EXPECT_EQ(events, (Events{"pass1 A", "pass1 B", "pass2 A", "pass2 B", "pass3 A", "pass3 B"}));
  EXPECT_EQ(mgr.getDisplayNumber(), 3u);
  EXPECT_EQ(mgr.getSecondInstance(), 1u);
}

TEST_F(ServerManagerTest, FeaturesFirstThenParameters) {
  struct Case {
    std::vector<std::string> args;
    std::string option, param;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"-opt", "v1", "ScoreTestParam=p"}, "v1", "p"},
      {{"-ScoreTestParam", "-opt"}, "", "-opt"},  // a dashed name takes the next word
      {{"--scoretestparam=q", "-opt", "v2"}, "v2", "q"},
  };
  for (const Case& c : cases) {
    events.clear();
    a->value.clear();
    testParam.resetToDefault(false);
    Args args(c.args);
    mgr.processCommandLine(args.get(), usageToStderr);
    EXPECT_EQ(a->value, c.option) << c.args.size();
    EXPECT_EQ(std::string(testParam.getValue().c_str()), c.param) << c.args.size();
    // The hooks run even for the empty command line.
    EXPECT_EQ(events, (Events{"after A", "after B"}));
  }
}

TEST_F(ServerManagerTest, RefusedArgumentIsBadCmdLineArgAfterEarlierOnesApplied) {
  Args args({"ScoreTestParam=x", "-Nosuch", "-opt", "v"});
  try {
    mgr.processCommandLine(args.get(), usageToStderr);
    FAIL() << "no exception";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.type(), "BadCmdLineArg");
    EXPECT_STREQ(e.str(),
                 "Bad argument '-Nosuch'.  Run with -help for usage.\n"
                 "  The parameter 'Nosuch' does not exist.");
  }
  // "ScoreTestParam=x" stood before the refused word and keeps its effect; "-opt v" stood after it
  // and is never reached. The exception also skips afterCommandLine, hence no events.
  EXPECT_STREQ(testParam.getValue().c_str(), "x");
  EXPECT_TRUE(a->value.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(ServerManagerTest, HelpRequestPrintsItsModeAndExitsWithOne) {
  struct Case {
    std::vector<std::string> args;
    const char* expect;
  };
  const Case cases[] = {
      {{"-HELP"}, "mode=0 param=\n"},
      {{"ScoreTestParam=y", "-h", "ALL"}, "mode=1 param=y\n"},
      {{"--help", "xml"}, "mode=2 param=\n"},
      {{"/?", "other"}, "mode=0 param=\n"},
  };
  for (const Case& c : cases) {
    Args args(c.args);
    // Each statement runs in a child process, so the "y" set by the second case is gone again in
    // the third, which expects an empty parameter.
    EXPECT_EXIT(mgr.processCommandLine(args.get(), usageToStderr), ::testing::ExitedWithCode(1),
                c.expect);
  }
}

TEST_F(ServerManagerTest, SecretsStayOutOfTheChangeLogAndTheDump) {
  os::TestLogCapture::Route route("*:oscap:110");
  Args args({"ScoreTestSecret=hunter2"});
  mgr.processCommandLine(args.get(), usageToStderr);
  EXPECT_STREQ(testSecret.getValue().c_str(), "hunter2");
  mgr.start();
  auto& cap = os::TestLogCapture::instance();
  // Covers both the setting of the parameter and the dump in start(), as the capture has been
  // running since before the command line.
  EXPECT_EQ(cap.count("hunter2"), 0);
  EXPECT_EQ(cap.count("ScoreTestSecret=***"), 1);
  EXPECT_EQ(cap.count("ServerManager: Server started"), 1);
}

// The inner scope destroys the manager before the count is taken. The started flag stays set for
// the rest of the process.
TEST(ServerManagerStopTest, StoppedIsLoggedOnceStarted) {
  os::TestLogCapture::Route route("ServerManager:oscap:10");
  {
    ServerManager mgr(0, 0);
    mgr.start();
    EXPECT_TRUE(ServerManager::started());
  }
  EXPECT_EQ(os::TestLogCapture::instance().count("ServerManager: Server stopped"), 1);
}

}  // namespace
}  // namespace score
