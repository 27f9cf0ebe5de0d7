/*
 * Exercises the parameter types through text, integers, clones and owned strings. A table of
 * inputs runs against a fresh parameter per row, and separate tests cover limits, byte order,
 * logging and copying. Parameters are registered in local Configuration objects, except in the
 * last death test, which changes the global one inside its child process.
 */
#include "kqcore/base/plat/TypedParameters.h"

#include <gtest/gtest.h>

#include <memory>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {
namespace {

// "Normal" is index 0 and "High" is index 1; the null ends the list for the counting loop.
const char* const kLevels[] = {"Normal", "High", nullptr};

enum Kind { kBool, kInt, kEnum, kString, kS64, kBinary };

// The starting values matter to the table: the bool begins false and the enum at "High", so rows
// that expect "1" or "Normal" prove a real change.
std::unique_ptr<ConfigParameter> make(Kind k, Configuration* g) {
  switch (k) {
    case kBool:
      return std::make_unique<BoolParameter>("P", "d", false, false, g);
    case kInt:
      // The default 50 is outside 0 to 10 on purpose: refused rows must leave it in place, neither
      // clamped nor reset.
      return std::make_unique<IntParameter>("P", "d", 50, false, g, 0, 10);
    case kEnum:
      return std::make_unique<EnumParameter>("P", "d", "high", kLevels, false, g);
    case kString:
      return std::make_unique<StringParameter>("P", "d", "x", false, g);
    case kS64:
      return std::make_unique<S64Parameter>("P", "d", 0, false, g);
    case kBinary:
      return std::make_unique<BinaryParameter>("P", "d", 0, nullptr, false, g);
  }
  return nullptr;
}

struct TextCase {
  Kind kind;
  const char* input;  // null: a null text
  bool accepted;
  const char* reads;  // the current text afterwards (when accepted)
};

// Int rows run with limits 0 to 10, so "11" and "-1" parse well and fail on range, while "7a" and
// "0x" fail in the parser. The two accepted s64 rows differ in case: prefixed text is kept as
// typed, bare digits are rewritten in lower case.
const TextCase kTextCases[] = {
    {kBool, "Yes", true, "1"},
    {kBool, "ON", true, "1"},
    {kBool, "TRUE", true, "1"},
    {kBool, "1", true, "1"},
    {kBool, "", true, "1"},
    {kBool, nullptr, true, "1"},
    {kBool, "No", true, "0"},
    {kBool, "OFF", true, "0"},
    {kBool, "False", true, "0"},
    {kBool, "0", true, "0"},
    {kBool, " 1", false, nullptr},
    {kBool, "01", false, nullptr},
    {kBool, "y", false, nullptr},
    {kBool, "2", false, nullptr},
    {kInt, "10", true, "10"},
    {kInt, " 7", true, "7"},
    {kInt, "+3", true, "3"},
    {kInt, "0x0A", true, "10"},
    {kInt, "010", true, "8"},
    {kInt, "11", false, nullptr},
    {kInt, "-1", false, nullptr},
    {kInt, "7 ", false, nullptr},
    {kInt, "7a", false, nullptr},
    {kInt, "0x", false, nullptr},
    {kInt, "", false, nullptr},
    {kInt, nullptr, false, nullptr},
    {kEnum, "NORMAL", true, "Normal"},
    {kEnum, "high", true, "High"},
    {kEnum, "Low", false, nullptr},
    {kEnum, nullptr, false, nullptr},
    {kString, "", true, ""},
    {kString, "gr\xc3\xbc\xc3\x9f", true, "gr\xc3\xbc\xc3\x9f"},
    {kString, nullptr, false, nullptr},
    {kS64, "int64:00000000000000FF", true, "int64:00000000000000FF"},
    {kS64, "ff00000000000000", true, "int64:00000000000000ff"},
    {kS64, "int64:123", false, nullptr},
    {kS64, "00ff", false, nullptr},
    {kS64, "int64:00000000000000zz", false, nullptr},
    {kS64, nullptr, false, nullptr},
    {kBinary, "00FFab", true, "00ffab"},
    {kBinary, "", true, ""},
    {kBinary, "abc", false, nullptr},
    {kBinary, "zz", false, nullptr},
    {kBinary, nullptr, false, nullptr},
};

TEST(TypedParameterTest, TextForms) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(::testing::Message()
                 << "kind " << c.kind << " input '" << (c.input ? c.input : "<null>") << "'");
    // New for each row, so the reused name "P" never meets an earlier one. Declared before the
    // parameter, it is also destroyed after it.
    Configuration g("g");
    std::unique_ptr<ConfigParameter> p = make(c.kind, &g);
    String before = p->getValueStr();
    EXPECT_EQ(p->setParam(c.input, 10), c.accepted);
    if (c.accepted) {
      EXPECT_STREQ(p->getValueStr(), c.reads);
      // Needed for rows such as enum "high", where the text equals the default and only the
      // priority shows that a value was stored.
      EXPECT_EQ(p->getPriority(), 10);
    } else {
      // A refusal must leave no entry at this priority, not just an unchanged reading.
      EXPECT_FALSE(p->hasPriority(10));
      EXPECT_STREQ(p->getValueStr(), before);
    }
  }
}

TEST(TypedParameterTest, IntLimitsAndDefaults) {
  Configuration g("g");
  IntParameter bounded("B", "d", 50, false, &g, 0, 10);
  EXPECT_EQ(bounded.getValue(), 50);  // the default is not range-checked
  EXPECT_FALSE(bounded.setValue(11, 10));
  EXPECT_FALSE(bounded.setParam(-1, 10));
  EXPECT_TRUE(bounded.setParam(10, 10));
  // With the default limits the whole int range is allowed, so only the text parser can refuse the
  // next two values.
  IntParameter wide("W", "d", 0, false, &g);
  // This is 2 to the power 32, which would become 0 if it were cut to 32 bits.
  EXPECT_FALSE(wide.setParam("4294967296", 10));
  EXPECT_FALSE(wide.setParam("-2147483649", 10));
  EXPECT_TRUE(wide.setParam("-2147483648", 10));
  EXPECT_EQ(wide.getInt(), INT_MIN);
}

TEST(TypedParameterTest, EnumDefaultsAndIndexes) {
  Configuration g("g");
  EnumParameter high("E", "d", "high", kLevels, false, &g);
  EXPECT_EQ(high.getInt(), 1);
  EXPECT_STREQ(high.getValueStr(), "High");
  EnumParameter unknown("U", "d", "medium", kLevels, false, &g);
  EXPECT_EQ(unknown.getInt(), 0);
  // Two options allow indexes 0 and 1, so 2 is the first one refused.
  EXPECT_FALSE(unknown.setParam(2, 10));
  EXPECT_TRUE(unknown.setParam(1, 10));
  EXPECT_STREQ(unknown.getValueStr(), "High");
  EXPECT_STREQ(unknown.valueToStr(0), "Normal");
}

TEST(TypedParameterTest, S64Values) {
  Configuration g("g");
  S64Parameter p("S", "d", -1, false, &g);
  EXPECT_STREQ(p.getValueStr(), "int64:ffffffffffffffff");
  EXPECT_EQ(p.getValue(), -1);
  // This text and the next both mean 255, one with the most significant byte first and one with it
  // last. The priorities rise from call to call so that each new value takes over from the one
  // before.
  p.setParam("int64:00000000000000FF", 10);
  EXPECT_EQ(p.getValue(), 255);
  p.setParam("ff00000000000000", 11);
  EXPECT_EQ(p.getValue(), 255);
  p.setValue(-2, 12);
  EXPECT_STREQ(p.getValueStr(), "int64:fffffffffffffffe");
  // This type has no integer setter of its own, and the inherited one refuses.
  EXPECT_FALSE(p.setParam(5, 13));

  // The two text forms reach set by different routes, directly and through setValue; the flag must
  // stop both, leaving the default at priority 0.
  S64Parameter pol("SP", "d", 0, false, &g, "noPolicy");
  EXPECT_FALSE(pol.setParam("int64:00000000000000ff", 40));
  EXPECT_FALSE(pol.setParam("ff00000000000000", 40));
  EXPECT_EQ(pol.getPriority(), 0);
}

TEST(TypedParameterTest, BinaryValues) {
  Configuration g("g");
  static const unsigned char def[] = {0xde, 0xad};
  BinaryParameter p("Bin", "d", 2, def, false, &g);
  EXPECT_STREQ(p.getValueStr(), "dead");
  // The constructor was given false for advanced, yet a binary parameter is expected to report
  // true.
  EXPECT_TRUE(p.isAdvanced());
  p.setParam("00FFab", 10);
  EXPECT_EQ(p.getLength(), 3);
  MBuf<unsigned char> out;
  p.getBinary(out);
  ASSERT_EQ(out.length(), 3);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_FALSE(p.setParam(1, 10));
}

TEST(TypedParameterTest, StringRefusesBadUtf8) {
  Configuration g("g");
  StringParameter p("Greeting", "d", "hi", false, &g);
  try {
    // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte.
    p.setParam("\xc3\x28", 10);
    // Without this line the test would pass when nothing is thrown.
    FAIL() << "no exception";
  } catch (BadUtf8& e) {
    EXPECT_STREQ(e.str(), "Bad UTF-8 string for Greeting");
  }
  EXPECT_FALSE(p.hasPriority(10));
  EXPECT_FALSE(p.setParam(1, 10));
  EXPECT_EQ(p.getInt(), 0);
}

TEST(TypedParameterTest, BoolInvalidValueIsLogged) {
  struct Cap : LogDest {
    // The same name appears in the log setting below, which is how the lines reach this object.
    Cap() : LogDest("booltestcapture") {}
    void write(int level, const char*, const char* text) override {
      if (level == 0) last = String(text);
    }
    String last;
  };
  // Never deleted, so the destination stays valid after the test ends.
  static Cap* cap = new Cap;
  LogSrc::logParam().setParam("ConfigParameter:booltestcapture:0", 10);
  Configuration g("g");
  BoolParameter p("Flag", "d", false, false, &g);
  EXPECT_FALSE(p.setParam("enabled", 10));
  // Undone before the checks, so the capture setting does not carry over into other tests.
  LogSrc::logParam().unsetParam(10, true);
  EXPECT_STREQ(cap->last, "Bool parameter Flag: invalid value 'enabled'");
  EXPECT_TRUE(p.setParam(7, 10));
  EXPECT_EQ(p.getInt(), 1);
}

TEST(TypedParameterTest, CloneKeepsValuesBoundsAndOptions) {
  Configuration g("g");
  Configuration target("t");
  IntParameter i("I", "d", 1, true, &g, 0, 5, "noPolicy");
  i.setParam("3", 10);
  EnumParameter e("E", "d", "Normal", kLevels, false, &g);
  e.setParam("High", 10);
  std::unique_ptr<ConfigParameter> ci(i.clone(&target));
  std::unique_ptr<ConfigParameter> ce(e.clone(&target));
  // Cloning alone enters the copy in the target group under the same name.
  EXPECT_EQ(target.get("I", false), ci.get());
  EXPECT_EQ(ci->getValues(), i.getValues());
  EXPECT_TRUE(ci->isAdvanced());
  EXPECT_TRUE(ci->hasFlag("noPolicy"));
  // The source accepted "3" at this priority with the same flag, so it is the copied maximum of 5
  // that refuses 6.
  EXPECT_FALSE(ci->setParam("6", 10));
  EXPECT_STREQ(ce->getValueStr(), "High");
  EXPECT_TRUE(ce->setParam("normal", 11));
  EXPECT_STREQ(ce->getValueStr(), "Normal");
  target.clear();
}

TEST(TypedParameterTest, OwnedStringsSurviveTheirSource) {
  Configuration g("g");
  char name[] = "Owned";
  char opt0[] = "One", opt1[] = "Two";
  const char* opts[] = {opt0, opt1, nullptr};
  auto* p = new EnumParameter(name, LocDesc("k"), "two", opts, false, &g);
  // Has to come before the buffers are changed below; otherwise the name would read "Xwned" and
  // the option "Xwo".
  p->takeOwnershipOfStrings();
  g.adopt(p);
  name[0] = 'X';
  opt1[0] = 'X';
  EXPECT_EQ(g.get("owned", false), p);
  EXPECT_STREQ(p->getValueStr(), "Two");
  // Cloned after the buffers changed, so the right text can only come from the strings p owns.
  std::unique_ptr<ConfigParameter> c(p->clone(&g));
  EXPECT_STREQ(c->getName(), "Owned");
  EXPECT_STREQ(c->getValueStr(), "Two");
  g.clear();
}

TEST(TypedParameterDeathTest, NullStringDefault) {
  // The line number is matched by a pattern, so moving the assertion within its file does not
  // break the test.
  EXPECT_DEATH(
      {
        Configuration g("g");
        StringParameter p("NullDef", "d", nullptr, false, &g);
      },
      "Assertion 'v' failed at kqcore/base/plat/ConfigParameter:[0-9]+: Default value <null> "
      "for NullDef not allowed");
}

TEST(TypedParameterDeathTest, BadUtf8AssertSetting) {
  // This style runs the test program again for the child, so static initialization, including the
  // watcher's, happens afresh there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Follows the whole chain: the setting, found despite its lower-case name, triggers the
  // callback, which updates the atomic that the hook reads when the BadUtf8 is built.
  EXPECT_DEATH(
      {
        Configuration::global().set("_badutf8assert", "1", 10);
        BadUtf8 e("Bad UTF-8 string");
      },
      "Assertion '0' failed");
}

}  // namespace
}  // namespace plat
