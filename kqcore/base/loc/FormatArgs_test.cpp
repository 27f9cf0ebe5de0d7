/*
 * Drives formatArgs through a table in which each row holds a format, its argument chain, the
 * expected text and whether an error must be logged. The log capture is emptied before each row,
 * so a line left by one format cannot satisfy the next. Two calls to formatWith then cover the
 * variadic wrapper with and without arguments.
 */
#include "kqcore/base/loc/FormatArgs.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/loc/LocTestSupport.h"

namespace loc {
namespace {

class FormatArgsTest : public test::LocTest {};

TEST_F(FormatArgsTest, PlaceholdersPositionsAndErrors) {
  // Chains are built from the last argument to the first, because each LocArg needs the address of
  // its follower. Walking from mixed gives -1, "x", 3u.
  LocArg b("b");
  LocArg ab("a", &b);
  LocArg five(5);
  LocArg minus(-7);
  LocArg u255(255u);
  LocArg text("abcdef");
  // Each character takes two bytes, so a limit of 3 falls inside the second one and only the first
  // comes out.
  LocArg utf8("\xC3\xA9\xC3\xA9");  // éé
  LocArg nullText(static_cast<const char*>(nullptr));
  LocArg mixed3(3u);
  LocArg mixed2("x", &mixed3);
  LocArg mixed(-1, &mixed2);
  struct Case {
    const char* format;
    const LocArg* args;
    const char* out;
    bool bad;
  } cases[] = {
      {"%1$S %2$S", &ab, "a b", false},
      {"%2$S-%1$S-%2$S", &ab, "b-a-b", false},
      {"100%% sure", nullptr, "100% sure", false},
      {"%D items", &five, "5 items", false},
      {"%+D", &five, "+5", false},
      {"%+D", &minus, "-7", false},
      {"%D", &u255, "255", false},
      {"%X", &u255, "ff", false},
      {"%.3S", &text, "abc", false},
      {"%.3S", &utf8, "\xC3\xA9", false},  // never half a character
      {"[%S]", &nullText, "[]", false},
      {"%1$+D %2$S %3$X", &mixed, "-1 x 3", false},
      {"%+1$D", &mixed, "-1", false},
      // A lone placeholder needs exactly one argument.
      {"%S", &ab, "%%S", true},
      {"%S", nullptr, "%%S", true},
      {"ends in %", &five, "ends in %%", true},
      {"%3$S", &ab, "%%3$S", true},
      {"%0$S", &ab, "%%0$S", true},
      {"%5D", &five, "%%5D", true},  // a width is not a position
      {"%.2D", &five, "%%.2D", true},
      {"%+X", &u255, "%%+X", true},
      {"%+D", &u255, "%%+D", true},
      {"%X", &five, "%%X", true},
      {"%S", &five, "%%S", true},
      {"%D", &text, "%%D", true},
      {"%d", &five, "%%d", true},
      {"%1$1$S", &ab, "%%1$1$S", true},
      {"%1$S and %Q", &ab, "a and %%Q", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    test::capture().clear();
    plat::DString out;
    formatArgs(out, c.format, c.args);
    EXPECT_STREQ(out.c_str(), c.out);
    // The logged line quotes the whole format, not just the bad placeholder.
    bool logged = test::capture().has(0, std::string("Bad loc string for args - ") + c.format);
    EXPECT_EQ(logged, c.bad);
  }
  EXPECT_STREQ(formatWith("%1$S has %2$D", "disk", 3).c_str(), "disk has 3");
  EXPECT_STREQ(formatWith("plain").c_str(), "plain");
}

}  // namespace
}  // namespace loc
