/*
 * Checks how translation files are read, from the single quoted string up to the choice between
 * several sources. Strings and entries are parsed from memory, while the directory tests write
 * real files and let a lookup in the matching locale load them. The results are read back through
 * the shared catalogue, so the tests use made-up locales such as "xa" to keep their texts apart.
 * Captured log lines confirm which line was refused and which source was loaded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace loc {
namespace {

using test::capture;

Localize& poCat() {
  return Localize::instance();
}

class PoFileTest : public test::LocTest {
 protected:
  void TearDown() override {
    // The catalogue outlives the test, so it must not keep pointing at temporary directories.
    poCat().setDirectories({});
    LocTest::TearDown();
  }
  // The text of `key` for a locale, or "<none>".
  static std::string text(const char* locale, const char* key) {
    LocaleSetter s(locale);
    const char* t = poCat().translateIfPresent(key);
    return t ? t : "<none>";
  }
  // "mem" becomes the source name in log lines, as in "mem:10 Expected msgstr".
  void parse(const std::string& data, const char* locale) {
    rdr::MemInStream in(data.data(), int(data.size()));
    poCat().parsePo(in, "mem", locale);
  }
};

TEST_F(PoFileTest, StringSyntax) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
    const char* error;
  } cases[] = {
      {"\"plain\"", "plain", nullptr},
      {"   \"lead\"", "lead", nullptr},
      {"\"a\\tb\\n\\\"q\\\" \\\\\"", "a\tb\n\"q\" \\", nullptr},
      {"\"\\a\\b\\v\\f\\r\\'\\?\"", "\a\b\v\f\r'?", nullptr},
      {"\"\"", "", nullptr},
      {"x\"a\"", nullptr, "Junk preceding string data"},
      {"\"a\" ", nullptr, "Junk following string data"},
      {"\"a\\q\"", nullptr, "Invalid escape code"},
      {"\"a\\", nullptr, "Invalid escape at end"},
      {"\"open", nullptr, "Missing terminator"},
  };
  for (const Case& c : cases) {
    plat::DString out;
    // The mark shows both rules at once: a good string is appended behind it, and a refused one
    // leaves it alone.
    out.append("<");
    try {
      parsePoString(c.in, out);
      // Fails the case when a string that should be refused got through without a throw.
      EXPECT_TRUE(c.out) << c.in;
      if (c.out) {
        EXPECT_EQ(std::string(out.c_str()), std::string("<") + c.out) << c.in;
      }
    } catch (plat::Exception& e) {
      EXPECT_FALSE(c.out) << c.in;
      EXPECT_STREQ(e.str(), c.error) << c.in;
      EXPECT_STREQ(out.c_str(), "<") << c.in;
    }
  }
}

// Mixes good entries with one mistake at a time and checks that only the faulty part is lost. k2
// survives a stray blank line, k4 is lost to a trailing space, and k5 is kept although k6 starts
// without a blank line between them. The CRLF line and the last line without a line end must be
// read without complaint.
TEST_F(PoFileTest, EntriesErrorsAndRecovery) {
  parse(
      "# comment\n"
      "msgid \"\"\n"
      "msgstr \"Header\"\n"
      "\n"
      "msgid \"k1\"\n"
      "msgstr \"one \"\n"
      "\"continued\"\r\n"
      "\n"
      "msgid \"k2\"\n"
      "\n"
      "msgstr \"two\"\n"
      "\n"
      "msgid \"k3\"\n"
      "msgstr \"\"\n"
      "\n"
      "msgid \"k4\" \n"
      "msgstr \"x\"\n"
      "\n"
      "msgid \"k5\"\n"
      "msgstr \"five\"\n"
      "msgid \"k6\"\n"
      "\n"
      "msgid \"bad\xFF\"\n"
      "msgstr \"fixed\"\n"
      "\n"
      "msgid \"k7\"\n"
      "msgstr \"last\"",
      "xa");
  EXPECT_EQ(text("xa", ""), "<none>");
  EXPECT_EQ(text("xa", "k1"), "one continued");
  EXPECT_EQ(text("xa", "k2"), "two");
  EXPECT_EQ(text("xa", "k3"), "");
  EXPECT_EQ(text("xa", "k4"), "<none>");
  EXPECT_EQ(text("xa", "k5"), "five");
  // The invalid byte FF in the key was replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(text("xa", "bad\xEF\xBF\xBD"), "fixed");
  EXPECT_EQ(text("xa", "k7"), "last");
  std::vector<test::LogLine> errors;
  for (const test::LogLine& l : capture().lines())
    if (l.level == 0) errors.push_back(l);
  EXPECT_EQ(errors, (std::vector<test::LogLine>{
                        {0, "mem:10 Expected msgstr"},
                        {0, "mem:16 Junk following string data"},
                        {0, "mem:17 Expected msgid"},
                        {0, "mem:21 Bad command or string"},
                        {0, "mem:23 Bad UTF-8 () for 'xa' locale"},
                    }));
}

TEST_F(PoFileTest, LaterDirectoryWinsAndNamesStayInTheDirectory) {
  plat::FileTestDir user, system;
  ASSERT_TRUE(user.ok() && system.ok());
  user.write("strings.fr_CA.po",
             "msgid \"loc_time_yesterday\"\nmsgstr \"hier (user)\"\n\n"
             "msgid \"loctest_user_only\"\nmsgstr \"du user\"\n");
  system.write("strings.fr_CA.po", "msgid \"loc_time_yesterday\"\nmsgstr \"hier (system)\"\n");
  // This file does exist, so the refusal of "fr.UTF-8" below is due to the name and not to a
  // missing file.
  user.write("strings.fr.UTF-8.po", "msgid \"loctest_dotted\"\nmsgstr \"x\"\n");
  // The user directory is listed first, so the system text replaces its text for the shared key,
  // while the key found only in the user file remains.
  poCat().setDirectories({plat::String(user.path().c_str()), plat::String(system.path().c_str())});
  capture().clear();

  EXPECT_EQ(text("fr_CA", "loc_time_yesterday"), "hier (system)");
  EXPECT_EQ(text("fr_CA", "loctest_user_only"), "du user");
  // The compiled French text is untouched; the file was for fr_CA only.
  EXPECT_EQ(text("fr", "loc_time_yesterday"), "hier");
  EXPECT_TRUE(capture().has(30, "Loaded strings from " + user.path() + "/strings.fr_CA.po"));
  EXPECT_TRUE(capture().has(30, "Loaded strings from " + system.path() + "/strings.fr_CA.po"));

  // Only names of letters and "_" reach a path.
  EXPECT_FALSE(poCat().loadPoFile(user.path().c_str(), "fr.UTF-8"));
  EXPECT_FALSE(poCat().loadPoFile(user.path().c_str(), "../fr"));
  // The name is acceptable here, but the directory has no such file.
  EXPECT_FALSE(poCat().loadPoFile(user.path().c_str(), "de"));
  // A direct call reads the file again, although the lookups above had already loaded this locale.
  EXPECT_TRUE(poCat().loadPoFile(user.path().c_str(), "fr_CA"));

  // A line over the limit ends the file; what was read before stays.
  user.write("strings.xc.po",
             "msgid \"kept\"\nmsgstr \"yes\"\n\nmsgid \"" + std::string(300000, 'x') + "\"\n");
  capture().clear();
  EXPECT_FALSE(poCat().loadPoFile(user.path().c_str(), "xc"));
  // Stops the test here if nothing was logged, because the next check reads the first element.
  ASSERT_FALSE(capture().lines().empty());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // leaves the reason after the colon open.
  EXPECT_EQ(capture().lines()[0].text.rfind(
                "Error loading strings from " + user.path() + "/strings.xc.po: ", 0),
            0u);
  // The blank line after "kept" had already stored it when the overlong line was reached.
  EXPECT_EQ(text("xc", "kept"), "yes");
}

TEST_F(PoFileTest, BuiltinResourceIsReadFirst) {
  static const char po[] = "msgid \"loctest_builtin\"\nmsgstr \"from the program\"\n";
  // One byte less than the array, so the terminating zero is not read as part of the file.
  plat::registerBuiltinResource("strings.xb.po", sizeof(po) - 1, po);
  capture().clear();
  EXPECT_EQ(text("xb", "loctest_builtin"), "from the program");
  EXPECT_TRUE(capture().has(30, "Loaded strings from built-in resource strings.xb.po"));
  EXPECT_FALSE(poCat().loadBuiltinPo("xz"));
}

}  // namespace
}  // namespace loc
