/*
 * Feeds argument vectors to a group with an integer, a boolean and a string parameter and checks
 * the values set, the place where the cursor stopped and the reason given for a refusal. Args owns
 * the writable strings and the null-ended pointer vector that processArgs walks; the fixture's
 * run() turns the final cursor into an index, which tells how many arguments were used. Help
 * requests are recorded through a plain function that writes to two globals. The dump test sends
 * the log source "Configuration" to a capturing destination and compares whole lines in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {
namespace {

// A writable argument vector with a null end.
class Args {
 public:
  Args(std::initializer_list<const char*> args) {
    for (const char* a : args) store_.emplace_back(a);
    // Pointers are taken once all strings are stored: growth of store_ moves the strings, and
    // short ones keep their characters inside the object.
    point();
  }
  // A default copy would keep pointers into the other object's strings. Copies do happen, since
  // the case lists are built from initializer lists.
  Args(const Args& other) : store_(other.store_) { point(); }
  Args& operator=(const Args&) = delete;
  char** begin() { return ptrs_.data(); }
  int index(char** cursor) { return int(cursor - ptrs_.data()); }

 private:
  void point() {
    for (std::string& s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }

  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

class CmdLineTest : public ::testing::Test {
 protected:
  // Declared before the parameters, so it outlives them.
  Configuration g{"CmdLine"};
  IntParameter port{"RfbPort", "port", 5900, false, &g, 1, 65535};
  BoolParameter shared{"AlwaysShared", "shared", false, false, &g};
  StringParameter log{"Log", "log", "def", false, &g};

  // processArgs without help; returns the index the cursor stopped at.
  int run(Args& args) {
    char** cursor = args.begin();
    // Without a callback the result is true even when an argument was refused, so the index is
    // what tells the cases apart.
    EXPECT_TRUE(g.processArgs(&cursor, nullptr));
    return args.index(cursor);
  }
};

TEST_F(CmdLineTest, EverySettingFormSetsAtPreference) {
  std::vector<Args> forms = {{"RfbPort=5901"},     {"-RfbPort=5901"}, {"--RfbPort=5901"},
                             {"-RfbPort", "5901"}, {"rfbport=5901"},  {"-RFBPORT", "5901"}};
  for (Args& a : forms) {
    // Takes away the value of the previous form, so that each form has to set 5901 itself.
    port.unsetParam(10, false);
    int consumed = run(a);
    // The index of begin() is 0, so this expects 2 for a name with a separate value and 1 for a
    // single argument.
    EXPECT_EQ(consumed, a.index(a.begin()) + (a.begin()[1] ? 2 : 1)) << a.begin()[0];
    EXPECT_EQ(port.getValue(), 5901) << a.begin()[0];
    EXPECT_EQ(port.getPriority(), 10) << a.begin()[0];
  }
}

TEST_F(CmdLineTest, RefusedArgumentsStopTheCursorOnThemWithTheirReason) {
  ParameterAlias oldPort("Port", &port, &g);
  const std::string invalid = "Invalid value for parameter 'RfbPort'";
  struct Case {
    Args args;
    int stop;
    std::string why;
  } cases[] = {
      {{"--RfbPort", "5901"}, 0, invalid},  // two dashes take no separate value
      {{"RfbPort"}, 0, "'RfbPort' is neither a setting (Name=value) nor an option (-Name)"},
      {{"-RfbPort"}, 0, invalid},           // an int needs a value
      {{"-RfbPort", "70000"}, 0, invalid},  // out of range: the value is not consumed
      {{"rfbport=x"}, 0, invalid},          // the parameter's own spelling
      {{"Port=x"}, 0, "Invalid value for parameter 'Port'"},
      {{"=5"}, 0, "The parameter '' does not exist"},
      {{"RfbPort=1", "-NoSuchParam", "RfbPort=2"},
       1,
       "The parameter 'NoSuchParam' does not exist"},  // last: its value is checked
  };
  for (Case& c : cases) {
    // With the value cleared for each case, the 1 checked after the loop can come from the last
    // case alone.
    port.unsetParam(10, false);
    int stop = run(c.args);
    EXPECT_EQ(stop, c.stop) << c.args.begin()[0];
    EXPECT_STREQ(g.whyArgRefused(c.args.begin()[stop]).c_str(), c.why.c_str());
  }
  EXPECT_EQ(port.getValue(), 1);  // set before the refused argument, kept
}

// A child group's parameters and aliases count as known.
TEST(ConfigurationRefusal, NamesOfChildGroupsAreKnown) {
  Configuration top("Top"), child("Child");
  top.setChild(&child, true);
  IntParameter depth("Depth", "d", 1, false, &child, 0, 9);
  ParameterAlias oldDepth("Deep", &depth, &child);
  EXPECT_STREQ(top.whyRefused("depth").c_str(), "Invalid value for parameter 'Depth'");
  // For an alias the reason repeats the name as it was asked for, while a parameter is named in
  // its own spelling.
  EXPECT_STREQ(top.whyRefused("DEEP").c_str(), "Invalid value for parameter 'DEEP'");
  EXPECT_STREQ(top.whyRefused("Width").c_str(), "The parameter 'Width' does not exist");
  // child is destroyed before top, so it is taken out first and top keeps no dangling pointer.
  top.setChild(&child, false);
}

TEST_F(CmdLineTest, BooleanAndStringForms) {
  Args on{"-AlwaysShared"};
  EXPECT_EQ(run(on), 1);
  EXPECT_TRUE(shared.getValue());
  Args off{"-AlwaysShared=0"};
  EXPECT_EQ(run(off), 1);
  EXPECT_FALSE(shared.getValue());
  Args separate{"-AlwaysShared", "0"};  // the bool takes no separate value
  // The 0 is then refused as a word of its own, which stops the cursor at index 1. The case before
  // left false, so the true comes from this one.
  EXPECT_EQ(run(separate), 1);
  EXPECT_TRUE(shared.getValue());

  // An empty value counts as a value: it replaces the default "def".
  Args empty{"-Log="};
  EXPECT_EQ(run(empty), 1);
  EXPECT_STREQ(log.c_str(), "");
  Args equals{"Log=a=b"};
  EXPECT_EQ(run(equals), 1);
  EXPECT_STREQ(log.c_str(), "a=b");
}

TEST_F(CmdLineTest, BadUtf8ValueThrows) {
  // The byte 0xff cannot occur in UTF-8. Such a value leaves processArgs as an exception, not as a
  // refused argument.
  Args bad{"Log=\xff"};
  char** cursor = bad.begin();
  EXPECT_THROW(g.processArgs(&cursor, nullptr), BadUtf8);
}

// Globals, because HelpCallback is a plain function pointer and cannot carry state. The -1 is none
// of the help modes, so it shows that no call came.
int helpMode = -1;
Configuration* helpGroup = nullptr;
void recordHelp(int mode, Configuration* group) {
  helpMode = mode;
  helpGroup = group;
}

TEST_F(CmdLineTest, HelpWordsWhereProcessingStops) {
  struct Case {
    Args args;
    int mode;  // -1: no help
    int stop;
  } cases[] = {
      {{"-help"}, 0, 0},
      {{"RfbPort=2", "-help", "all"}, 1, 1},
      {{"-HELP", "XML"}, 2, 0},
      {{"/?"}, 0, 0},
      {{"--Help", "other"}, 0, 0},
      {{"-h"}, 0, 0},
      {{"-nosuchparam", "-help"}, -1, 0},  // never looked at
  };
  for (Case& c : cases) {
    helpMode = -1;
    helpGroup = nullptr;
    char** cursor = c.args.begin();
    // In the second case RfbPort=2 is used, then "-help" is refused both alone and with "all" as
    // its value. The cursor stays on index 1, and "all" now selects mode 1.
    bool result = g.processArgs(&cursor, &recordHelp);
    EXPECT_EQ(result, c.mode < 0) << c.args.begin()[0];
    EXPECT_EQ(helpMode, c.mode) << c.args.begin()[0];
    EXPECT_EQ(c.args.index(cursor), c.stop) << c.args.begin()[0];
    if (c.mode >= 0) {
      EXPECT_EQ(helpGroup, &g);
    }
  }
  EXPECT_TRUE(Configuration::isHelpArg("--HELP"));
  EXPECT_FALSE(Configuration::isHelpArg("help"));
  EXPECT_FALSE(Configuration::isHelpArg(nullptr));
}

// ---- Dump ----

class DumpCapture : public LogDest {
 public:
  DumpCapture() : LogDest("cfgdumpcap") {}
  void write(int level, const char* src, const char* text) override {
    Lock l(mutex_);
    // Lines of other sources are dropped; the level goes in front so that one string comparison
    // covers it too.
    if (std::string(src) == "Configuration") lines_.push_back(std::to_string(level) + " " + text);
  }
  std::vector<std::string> take() {
    Lock l(mutex_);
    // The move leaves lines_ empty, so the next take() starts afresh.
    return std::move(lines_);
  }

 private:
  Mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ConfigurationDump, OrderLevelsAndLayers) {
  // Never deleted, so the destination named in the log setting outlives the test.
  static DumpCapture* cap = new DumpCapture;
  // Called for its effect: the source exists before the log setting names it.
  Configuration::dumpLogSrc();
  // Level 100 lets the lines of default values through as well as those at 30.
  LogSrc::logParam().setParam("Configuration:cfgdumpcap:100", 10);
  cap->take();

  Configuration g("Dump");
  Configuration child("DumpChild");
  g.setChild(&child, true);
  // The walk meets zDefault before aDefault, which sits in the child, so the expected order proves
  // a sort by name across groups.
  IntParameter zDefault("zDefault", "d", 1, false, &g);
  IntParameter aDefault("aDefault", "d", 2, false, &child);
  StringParameter pref("Pref", "d", "", false, &g);
  IntParameter overriding("Overriding", "d", 0, false, &g);
  IntParameter policy("policyOnly", "d", 0, false, &child);
  IntParameter odd("Odd", "d", 0, false, &g);
  StringParameter secret("ProxyPassword", "d", "", false, &g, "secret");
  BinaryParameter bin("Blob", "d", 0, nullptr, false, &g);
  IntParameter hidden("_Hidden", "d", 0, false, &g);
  pref.setParam("v", 10);
  // Values at both 10 and 40 give the label "Policy overriding preference"; policyOnly has just
  // the 40 and is labelled "Policy".
  overriding.setParam("10", 10);
  overriding.setParam("40", 40);
  policy.setParam("3", 40);
  odd.setParam("20", 20);
  secret.setParam("hunter2", 10);
  bin.setParam("00ff", 10);
  // At priority 40 this would show among the policy lines if the leading underscore did not keep
  // it out.
  hidden.setParam("5", 40);

  g.dump();
  std::vector<std::string> want = {
      "30 Overriding=40 (Policy overriding preference)",
      "30 policyOnly=3 (Policy)",
      "30 Odd=20 (Priority 20)",
      "30 Blob=<binary> (Preference)",
      "30 Pref=v (Preference)",
      "30 ProxyPassword=*** (Preference)",
      "100 aDefault=2 (Default)",
      "100 zDefault=1 (Default)",
  };
  EXPECT_EQ(cap->take(), want);
  // Takes back the log setting, which is shared by the whole process.
  LogSrc::logParam().unsetParam(10, true);
}

}  // namespace
}  // namespace plat
