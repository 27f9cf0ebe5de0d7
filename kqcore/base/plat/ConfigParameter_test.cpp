#include "kqcore/base/plat/ConfigParameter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {
namespace {

// Keeps the lines logged on "ConfigParameter".
class ParamLogCapture : public LogDest {
 public:
  ParamLogCapture() : LogDest("paramtestcapture") {}
  void write(int level, const char* src, const char* text) override {
    Lock l(mutex_);
    lines.push_back({level, String(src), String(text)});
  }
  struct Line {
    int level;
    String src;
    String text;
  };
  std::vector<Line> lines;
  Mutex mutex_;
};

ParamLogCapture& capture() {
  static ParamLogCapture* c = new ParamLogCapture;
  return *c;
}

class Recorder : public ParameterChangedCallback {
 public:
  void parameterChanged(ConfigParameter* p, int priority) override {
    calls.push_back(priority);
    last = p;
  }
  std::vector<int> calls;
  ConfigParameter* last = nullptr;
};

class ConfigParameterTest : public ::testing::Test {
 protected:
  ConfigParameterTest() : group("paramtest") {}
  void SetUp() override {
    capture();
    LogSrc::logParam().setParam("ConfigParameter:paramtestcapture:110", 10);
    capture().lines.clear();
  }
  void TearDown() override { LogSrc::logParam().unsetParam(10, true); }

  std::vector<String> texts() {
    std::vector<String> out;
    for (auto& l : capture().lines)
      if (l.src == "ConfigParameter") out.push_back(l.text);
    return out;
  }

  Configuration group;
};

TEST_F(ConfigParameterTest, HighestPriorityWinsAndUnsetRestoresLayers) {
  IntParameter p("Layered", "d", 5, false, &group);
  Recorder r;
  p.addCallback(&r);
  EXPECT_TRUE(p.setParam("7", 10));
  EXPECT_TRUE(p.setParam("9", 40));
  EXPECT_EQ(p.getValue(), 9);
  EXPECT_EQ(p.getPriority(), 40);

  // Stored below the current priority: kept, logged and reported, not in force.
  EXPECT_TRUE(p.setParam("3", 20));
  EXPECT_EQ(p.getValue(), 9);
  EXPECT_EQ(r.calls, (std::vector<int>{10, 40, 20}));

  p.unsetParam(40, true);
  EXPECT_EQ(p.getValue(), 3);
  p.unsetParam(20, false);
  EXPECT_EQ(p.getValue(), 7);
  p.unsetParam(10, true);
  EXPECT_EQ(p.getValue(), 5);
  EXPECT_EQ(p.getPriority(), 0);
  EXPECT_EQ(r.calls, (std::vector<int>{10, 40, 20, 40, 10}));

  std::vector<String> t = texts();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_STREQ(t[0], "set Layered(int) to 7, priority 10");
  EXPECT_STREQ(t[1], "set Layered(int) to 9, priority 40");
  EXPECT_STREQ(t[3], "unset Layered(int) priority 40, now 3, priority 20");
  EXPECT_STREQ(t[5], "unset Layered(int) priority 10, now 5, priority 0");
  p.removeCallback(&r);
}

TEST_F(ConfigParameterTest, SameValueAtSamePriorityIsSilent) {
  IntParameter p("Same", "d", 1, false, &group);
  Recorder r;
  p.addCallback(&r);
  EXPECT_TRUE(p.setParam("4", 10));
  EXPECT_TRUE(p.setParam("4", 10));
  EXPECT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(texts().size(), 1u);
  EXPECT_TRUE(p.setParam("4", 11));
  EXPECT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(texts().size(), 2u);
  p.removeCallback(&r);
}

TEST_F(ConfigParameterTest, NoPolicyRefusesPolicyPriorities) {
  IntParameter p("Pol", "d", 1, false, &group, INT_MIN, INT_MAX, "noPolicy");
  Recorder r;
  p.addCallback(&r);
  EXPECT_FALSE(p.setParam("2", 30));
  EXPECT_FALSE(p.setParam("2", 40));
  EXPECT_FALSE(p.hasPriority(30));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(p.setParam("3", 29));
  EXPECT_TRUE(p.setParam("4", 10));
  EXPECT_EQ(p.getValue(), 3);
  p.removeCallback(&r);
}

TEST_F(ConfigParameterTest, DefaultIsNeverRemoved) {
  IntParameter p("Def", "d", 8, false, &group);
  Recorder r;
  p.addCallback(&r);
  p.unsetParam(0, true);
  p.unsetParam(10, true);
  EXPECT_EQ(p.getValue(), 8);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_FALSE(p.resetToDefault(true));

  p.setParam("1", 10);
  p.setParam("2", 40);
  r.calls.clear();
  capture().lines.clear();
  EXPECT_TRUE(p.resetToDefault(true));
  EXPECT_EQ(p.getValue(), 8);
  EXPECT_EQ(r.calls, std::vector<int>{0});
  EXPECT_EQ(texts().size(), 2u);
  EXPECT_FALSE(p.resetToDefault(true));
  EXPECT_EQ(r.calls.size(), 1u);

  p.notifyIfDefault();
  EXPECT_EQ(r.calls.size(), 2u);
  p.setParam("1", 10);
  p.notifyIfDefault();
  EXPECT_EQ(r.calls.size(), 3u);  // only the set's own report
  p.removeCallback(&r);
}

TEST_F(ConfigParameterTest, CopyValuesMirrorsPrioritiesAsText) {
  static const char* const opts[] = {"Low", "High", nullptr};
  EnumParameter src("Level", "d", "Low", opts, false, &group);
  src.setParam("high", 10);
  Configuration other("other");
  EnumParameter dst("Level", "d", "Low", opts, false, &other);
  dst.setParam("High", 40);
  Recorder r;
  dst.addCallback(&r);
  dst.copyValues(&src);
  EXPECT_FALSE(dst.hasPriority(40));
  EXPECT_EQ(dst.getValues(), src.getValues());
  EXPECT_STREQ(dst.getValueStr(), "High");
  EXPECT_EQ(dst.getPriority(), 10);
  EXPECT_EQ(r.calls, (std::vector<int>{40, 10}));
  dst.copyValues(&dst);
  dst.removeCallback(&r);
}

TEST_F(ConfigParameterTest, CallbackRegisteredTwiceRunsTwiceAndIsRemovedOnce) {
  BoolParameter p("Twice", "d", false, false, &group);
  Recorder r;
  p.addCallback(&r);
  p.addCallback(&r);
  p.setParam("1", 10);
  EXPECT_EQ(r.calls.size(), 2u);
  p.removeCallback(&r);
  p.setParam("0", 10);
  EXPECT_EQ(r.calls.size(), 2u);
}

TEST_F(ConfigParameterTest, GroupLogFlagSilencesOnlyTheLog) {
  IntParameter p("Quiet", "d", 0, false, &group);
  Recorder r;
  p.addCallback(&r);
  group.setLogChanges(false);
  p.setParam("1", 10);
  p.unsetParam(10, true);
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(r.calls.size(), 2u);
  p.removeCallback(&r);
}

TEST_F(ConfigParameterTest, SecretsAreMaskedInLogLines) {
  static const unsigned char key[] = {1, 2};
  BinaryParameter bin("Password", LocDesc("k"), 2, key, false, &group);
  BinaryParameter secretBin("RadiusSecret", LocDesc("k"), 0, nullptr, false, &group, "secret");
  StringParameter flagged("DuoCreds", "d", "", false, &group, "advPolicy,secret");
  // Only the flag makes a secret, never the name.
  StringParameter named("ProxyPassword", "d", "", false, &group);
  StringParameter plain("Desktop", "d", "", false, &group);
  bin.setParam("00FFab", 10);
  secretBin.setParam("c0ffee", 10);
  flagged.setParam("https://ik:sk@host", 10);
  named.setParam("hunter2", 10);
  plain.setParam("visible", 10);
  flagged.unsetParam(10, true);
  flagged.setParam("", 40);

  EXPECT_FALSE(bin.isSecret());
  EXPECT_FALSE(named.isSecret());
  EXPECT_TRUE(flagged.isSecret());
  EXPECT_STREQ(bin.getValueStr(), "00ffab");
  EXPECT_STREQ(bin.getValueStr(10), "<binary>");
  EXPECT_STREQ(secretBin.getValueStr(), "c0ffee");  // the value itself stays readable
  EXPECT_STREQ(flagged.getValueStr(0), "");
  std::vector<String> t = texts();
  ASSERT_EQ(t.size(), 7u);
  EXPECT_STREQ(t[0], "set Password(binary) to <binary>, priority 10");
  EXPECT_STREQ(t[1], "set RadiusSecret(binary) to ***, priority 10");
  EXPECT_STREQ(t[2], "set DuoCreds(string) to ***, priority 10");
  EXPECT_STREQ(t[3], "set ProxyPassword(string) to hunter2, priority 10");
  EXPECT_STREQ(t[4], "set Desktop(string) to visible, priority 10");
  EXPECT_STREQ(t[5], "unset DuoCreds(string) priority 10, now ***, priority 0");
  // Even an empty secret does not show that it is empty.
  EXPECT_STREQ(t[6], "set DuoCreds(string) to ***, priority 40");
  for (auto& s : t) {
    EXPECT_EQ(strstr(s, "ik:sk"), nullptr) << s.c_str();
    EXPECT_EQ(strstr(s, "c0ffee"), nullptr) << s.c_str();
  }

  // The texts the dump (per priority) and the help (current value) show.
  struct Shown {
    const ConfigParameter* p;
    int priority;
    const char* dump;  // null: no value at that priority
    const char* help;
  } shown[] = {
      {&bin, 10, "<binary>", "00ffab"}, {&secretBin, 10, "***", "***"},
      {&secretBin, 0, "***", "***"},    {&secretBin, 30, nullptr, "***"},
      {&flagged, 40, "***", "***"},     {&named, 10, "hunter2", "hunter2"},
      {&plain, 0, "", "visible"},
  };
  for (const Shown& s : shown) {
    SCOPED_TRACE(std::string(s.p->getName()) + " " + std::to_string(s.priority));
    String d = s.p->getLogValueStr(s.priority);
    if (s.dump)
      EXPECT_STREQ(d.c_str(), s.dump);
    else
      EXPECT_TRUE(d.isNull());
    EXPECT_STREQ(s.p->getLogValueStr().c_str(), s.help);
  }
}

// A URL parameter that hides only its user information: the log lines, the
// dump and the listing show the address without the password.
TEST_F(ConfigParameterTest, UserInfoSecretHidesOnlyTheCredentials) {
  StringParameter proxy("Proxy", "d", "<system>", false, &group);
  proxy.setUserInfoSecret(true);
  proxy.setParam("http://u:pw-x1@proxy:3128", 10);
  proxy.unsetParam(10, true);
  proxy.setParam("socks://proxy:1080", 40);
  std::vector<String> t = texts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_STREQ(t[0], "set Proxy(string) to http://***:***@proxy:3128, priority 10");
  EXPECT_STREQ(t[1], "unset Proxy(string) priority 10, now <system>, priority 0");
  EXPECT_STREQ(t[2], "set Proxy(string) to socks://proxy:1080, priority 40");
  proxy.setParam("u:pw-x1@proxy:3128", 10);
  EXPECT_STREQ(proxy.getLogValueStr(10).c_str(), "***:***@proxy:3128");
  EXPECT_STREQ(proxy.getLogValueStr().c_str(), "socks://proxy:1080");
  EXPECT_STREQ(proxy.getValueStr(10), "u:pw-x1@proxy:3128");  // the value itself is whole
  // A copy hides it too.
  Configuration other("paramtestcopy");
  ConfigParameter* copy = proxy.clone(&other);
  other.adopt(copy);
  EXPECT_STREQ(copy->getLogValueStr(10).c_str(), "***:***@proxy:3128");
  for (auto& s : texts()) EXPECT_EQ(strstr(s, "pw-x1"), nullptr) << s.c_str();
}

TEST_F(ConfigParameterTest, LogLevelFollowsPriority) {
  IntParameter p("Lvl", "d", 0, false, &group);
  p.setParam("1", 0);
  p.setParam("2", 10);
  ASSERT_EQ(capture().lines.size(), 2u);
  EXPECT_EQ(capture().lines[0].level, 110);
  EXPECT_EQ(capture().lines[1].level, 100);
}

TEST_F(ConfigParameterTest, FlagsAreSplitUntrimmedAndCaseSensitive) {
  BoolParameter p("Flags", "d", false, false, &group, "noPolicy, advPolicy,,x");
  EXPECT_TRUE(p.hasFlag("noPolicy"));
  EXPECT_TRUE(p.hasFlag(" advPolicy"));
  EXPECT_TRUE(p.hasFlag(""));
  EXPECT_FALSE(p.hasFlag("advPolicy"));
  EXPECT_FALSE(p.hasFlag("nopolicy"));
}

TEST_F(ConfigParameterTest, DescriptionFallsBackToTranslatedKey) {
  BoolParameter plain("Plain", "plain text", false, false, &group);
  BoolParameter keyed("Keyed", LocDesc("plat_key"), false, false, &group);
  EXPECT_STREQ(plain.getDescription(), "plain text");
  EXPECT_STREQ(keyed.getDescription(), "plat_key");
  setDescriptionTranslator([](const char* key) { return String::format("<%s>", key); });
  EXPECT_STREQ(keyed.getDescription(), "<plat_key>");
  setDescriptionTranslator(nullptr);
}

TEST_F(ConfigParameterTest, GetterSeesChangesFromAnotherThread) {
  StringParameter text("GetterText", "d", "a", false, &group);
  ThreadSafeParamGetter<String> getter(text);
  IntParameter num("GetterNum", "d", 1, false, &group);
  ThreadSafeParamGetter<int> numGetter(num);
  text.setParam("b", 10);
  num.setParam("2", 40);
  num.setParam("3", 10);  // below the current priority: no change
  String seen;
  int seenNum = 0;
  std::thread t([&] {
    seen = getter.get();
    seenNum = numGetter.get();
  });
  t.join();
  EXPECT_STREQ(seen, "b");
  EXPECT_EQ(seenNum, 2);
}

TEST(ConfigParameterDeathTest, NeedsDescriptionOrKey) {
  EXPECT_DEATH(
      {
        Configuration g("g");
        BoolParameter p("NoDesc", static_cast<const char*>(nullptr), false, false, &g);
      },
      "Assertion 'desc \\|\\| locDesc' failed at kqcore/base/plat/ConfigParameter");
}

}  // namespace
}  // namespace plat
