/*
 * Pins down how Regex compiles by comparing exact error texts, compiled integer programs, group
 * counts, flags and how far a parse moves the caller's cursor. Patterns come in three forms: plain
 * text, a slash-delimited literal with flags, and a substitution that also fills a replacement
 * string. The tests build a Regex through compile(), a constructor or the heap functions, then
 * check it with its accessors or regexMatchesWhole(). A change of wording, opcode numbers or
 * program layout therefore shows up here even when matching still behaves the same.
 */
#include "kqcore/base/plat/Regex.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kqcore/base/plat/Utf8.h"

namespace plat {
namespace {

enum class Form { Plain, Delimited, Substitution };

// Compiles `text` in the given form.
std::unique_ptr<Regex> compile(Form form, const char* text, int flags = 0,
                               String* replacement = nullptr) {
  // The two cursor forms advance this local copy, so callers can't see where the parse stopped;
  // tests that care about that build the Regex themselves.
  const char* cursor = text;
  switch (form) {
    case Form::Plain:
      return std::make_unique<Regex>(text, flags);
    case Form::Delimited:
      return std::make_unique<Regex>(&cursor);
    default:
      return std::make_unique<Regex>(&cursor, replacement);
  }
}

std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '(') + "a" +
         std::string(static_cast<size_t>(depth), ')');
}

TEST(RegexTest, CompileErrorsHaveExactTexts) {
  // Kept in a named string because the table stores only its c_str() pointer. Seventeen levels is
  // one more than nested(16), which compiles.
  const std::string deep = nested(17);
  struct Case {
    Form form;
    const char* text;
    const char* message;
  } cases[] = {
      {Form::Plain, "a{2}", "unsupported UNSAFE counted quantifier"},
      {Form::Plain, "a*{2}", "unexpected metacharacter '{'"},
      {Form::Plain, "a**", "unexpected metacharacter '*'"},
      {Form::Plain, "a???", "unexpected metacharacter '?'"},
      {Form::Plain, "+a", "unexpected metacharacter '+'"},
      {Form::Plain, "^*", "unexpected metacharacter '*'"},
      {Form::Plain, "a|?", "unexpected metacharacter '?'"},
      {Form::Plain, "]", "unexpected metacharacter ']'"},
      {Form::Plain, "a}", "unexpected metacharacter '}'"},
      {Form::Plain, "(?=a)", "unsupported lookahead assertion '(?=...'"},
      {Form::Plain, "(?!a)", "unsupported lookahead assertion '(?!...'"},
      {Form::Plain, "(?<a>x)", "unexpected metacharacter '?'"},
      {Form::Plain, "(?", "unexpected metacharacter '?'"},
      {Form::Plain, "(a", "expected closing ')'"},
      {Form::Plain, "((a)", "expected closing ')'"},
      {Form::Plain, "[ab", "expected closing ']'"},
      {Form::Plain, "[a-", "expected closing ']'"},
      {Form::Plain, deep.c_str(), "unsupported depth of nested expressions"},
      {Form::Plain, "a)b", "trailing characters: \")b\""},
      {Form::Plain, "\\1", "unsupported UNSAFE backreference"},
      {Form::Plain, "(a)\\1", "unsupported UNSAFE backreference"},
      {Form::Plain, "\\q", "invalid escape sequence '\\q'"},
      {Form::Plain, "[\\q]", "invalid class escape sequence '\\q'"},
      {Form::Plain, "[\\1]", "invalid class escape sequence '\\1'"},
      {Form::Plain, "\\01", "illegal decimal escape sequence"},
      {Form::Plain, "[\\01]", "illegal decimal escape sequence"},
      {Form::Plain, "a\\", "unterminated escape sequence"},
      {Form::Plain, "[\\", "unterminated escape sequence"},
      {Form::Plain, "\\c1", "expected control letter after '\\c'"},
      {Form::Plain, "\\c", "expected control letter after '\\c'"},
      {Form::Plain, "\\x4", "expected hex escape after '\\x'"},
      {Form::Plain, "\\xg0", "expected hex escape after '\\x'"},
      {Form::Plain, "\\u12", "expected Unicode escape after '\\u'"},
      {Form::Plain, "[\\u12x]", "expected Unicode escape after '\\u'"},
      {Form::Plain, "\\ud83d", "expected low surrogate after high surrogate"},
      {Form::Plain, "\\ud83d\\u0041", "expected low surrogate after high surrogate"},
      {Form::Plain, "\\ude00", "unexpected low surrogate"},
      {Form::Delimited, "ab/", "expected '/'-delimited regex"},
      {Form::Delimited, "/ab", "expected terminating '/'"},
      {Form::Delimited, "/ab\\/", "expected terminating '/'"},
      {Form::Delimited, "/[a/", "expected terminating ']'"},
      {Form::Delimited, "/a)b/", "trailing characters: \")b\""},
      {Form::Delimited, "/ab/gi", "unsupported flag 'g'"},
      {Form::Delimited, "/ab/y", "unsupported flag 'y'"},
      {Form::Delimited, "/ab/ii", "invalid flag 'i'"},
      {Form::Delimited, "/ab/x", "invalid flag 'x'"},
      {Form::Delimited, "/ab/m_", "invalid flag '_'"},
      {Form::Delimited, "/a\nb/", "illegal line break in literal"},
      {Form::Delimited, "/a\rb/", "illegal line break in literal"},
      {Form::Delimited, "/a\xe2\x80\xa8/", "illegal line break in literal"},
      {Form::Delimited, "/a\xe2\x80\xa9/", "illegal line break in literal"},
      {Form::Delimited, "/a{1,}/", "unsupported UNSAFE counted quantifier"},
      {Form::Substitution, "x/a/b/", "expected 's/../../' substitution"},
      {Form::Substitution, "s", "expected 's/../../' substitution"},
      {Form::Substitution, "s/a", "expected terminating '/'"},
      {Form::Substitution, "s/a/b", "expected terminating '/'"},
      {Form::Substitution, "s/a/b\\", "expected terminating '/'"},
      {Form::Substitution, "s/a/b\\q/", "invalid escape sequence '\\q'"},
      {Form::Substitution, "s/a/\\x4/", "expected hex escape after '\\x'"},
      {Form::Substitution, "s/a/\\c-/", "expected control letter after '\\c'"},
      {Form::Substitution, "s/a/\\ud800/", "expected low surrogate after high surrogate"},
      {Form::Substitution, "s/a/b/g", "unsupported flag 'g'"},
      {Form::Substitution, "s/a(/b/", "expected closing ')'"},
      {Form::Substitution, "s/[a/b/", "expected terminating ']'"},
  };
  // An entry passes only when construction throws an Exception with exactly the listed text.
  // BadUtf8 has its own handler ahead of that one, so an encoding error is reported as such and
  // not as a text mismatch.
  for (const auto& c : cases) {
    try {
      compile(c.form, c.text);
      ADD_FAILURE() << "compiled: " << c.text;
    } catch (const BadUtf8& e) {
      ADD_FAILURE() << c.text << ": BadUtf8 " << e.str();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.str(), c.message) << c.text;
    }
  }
}

TEST(RegexTest, InvalidUtf8InPatternThrowsBadUtf8) {
  // The entries break UTF-8 in different ways: \xff occurs in no valid sequence, \xc3 needs a
  // continuation byte but meets the bracket, the third puts a bad byte after a backslash, \xe2\x82
  // stops one byte short of three, and \xc0\xaf is an overlong coding of a slash.
  const char* patterns[] = {"a\xff", "[\xc3]", "\\\xff", "\xe2\x82", "/\xc0\xaf/"};
  for (const char* p : patterns) {
    Form form = p[0] == '/' ? Form::Delimited : Form::Plain;
    try {
      compile(form, p);
      ADD_FAILURE() << "compiled: " << p;
    } catch (const BadUtf8& e) {
      EXPECT_STREQ(e.str(), "Bad UTF-8 string") << p;
    }
  }
}

TEST(RegexTest, EmptyPatternIsPrefixAndEnd) {
  Regex re("", 0);
  // Indexes 1 to 5 hold the prefix that searchStart() enters, and anchoredStart() skips it to
  // reach the pattern proper at 6. Slot 0 is recorded by 23 0 and slot 1 by 23 1, so an empty
  // pattern adds nothing but the end of the whole match.
  EXPECT_EQ(re.program(), (std::vector<int32_t>{2, 22, 0, 23, 0, -6, 23, 1}));
  EXPECT_EQ(re.anchoredStart(), 6);
  EXPECT_EQ(re.searchStart(), 1);
  EXPECT_EQ(re.groupCount(), 0);
  EXPECT_TRUE(regexMatchesWhole(re, ""));
  EXPECT_FALSE(regexMatchesWhole(re, "a"));
}

TEST(RegexTest, GroupsRecordAndClearTheirSlots) {
  // Capturing: 24 2g 2m+1, jump to the alternatives, the alternatives, 23 2g+1.
  Regex capturing("(a(b))", 0);
  // The outer group has g = 1 and one group inside, giving 24 2 3 and the end 23 3; the inner one
  // has g = 2 and none inside, giving 24 4 1 and 23 5. Each negative word is the negated index of
  // its target: -10 stands at index 9 and leads to index 10.
  EXPECT_EQ(capturing.program(),
            (std::vector<int32_t>{2,  22, 0, 23,  0, -6,  24, 2, 3,  -10, 3,  'a', -13,
                                  24, 4,  1, -17, 3, 'b', 23, 5, 23, 3,   23, 1}));
  EXPECT_EQ(capturing.groupCount(), 2);
  // Non-capturing: 25 2h 2m clears only the inner groups.
  Regex plain("(?:(a))", 0);
  // Group 1 is the only one inside, so h and m are both 1 and the operands are 2 and 2. The outer
  // parentheses own no slots and so add no closing 23 of their own.
  EXPECT_EQ(plain.program(), (std::vector<int32_t>{2,  22, 0, 23,  0, -6,  25, 2, 2,  -10,
                                                   24, 2,  1, -14, 3, 'a', 23, 3, 23, 1}));
  EXPECT_EQ(plain.groupCount(), 1);
}

TEST(RegexTest, NestingDepthLimitIsSixteen) {
  Regex re(nested(16).c_str(), 0);
  EXPECT_EQ(re.groupCount(), 16);
  EXPECT_TRUE(regexMatchesWhole(re, "a"));
  // A non-capturing group uses up a nesting level without adding to the count: 1 + 15 levels reach
  // the limit, yet only 15 groups are counted.
  Regex mixed(("(?:" + nested(15) + ")").c_str(), 0);
  EXPECT_EQ(mixed.groupCount(), 15);
}

TEST(RegexTest, EscapesCompileToTheirCharacters) {
  struct Case {
    const char* escaped;
    const char* literal;
  } cases[] = {
      {"\\u00e9", "\xc3\xa9"},
      {"\\xe9", "\xc3\xa9"},
      {"\\xE9", "\xc3\xa9"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\/\\.\\\\", "/\\.\\\\"},
      {"\\cJ\\cj", "\n\n"},
      {"\\f\\n\\r\\t\\v", "\f\n\r\t\v"},
      {"\\\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    Regex a(c.escaped, 0);
    Regex b(c.literal, 0);
    // Comparing programs proves more than matching one sample would. For instance, the surrogate
    // pair d83d de00 must join into the single code point 1f600, the same one the four literal
    // bytes decode to.
    EXPECT_EQ(a.program(), b.program()) << c.escaped;
  }
  // "\0" is NUL, which a plain pattern cannot hold literally.
  Regex nul("\\0", 0);
  EXPECT_EQ(nul.program()[static_cast<size_t>(nul.anchoredStart())], Regex::kOpChar);
  EXPECT_EQ(nul.program()[static_cast<size_t>(nul.anchoredStart()) + 1], 0);
}

TEST(RegexTest, DelimitedFormReadsFlagsAndLeavesCursor) {
  const char* text = "/a\\/b/i rest";
  // The constructor moves the cursor past the closing slash and the flags and stops at the space,
  // so a caller can go on parsing from there.
  const char* cursor = text;
  Regex re(&cursor);
  EXPECT_EQ(re.flags(), Regex::kIgnoreCase);
  EXPECT_TRUE(re.delimited());
  EXPECT_STREQ(cursor, " rest");
  EXPECT_TRUE(regexMatchesWhole(re, "A/B"));

  const char* spaced = "/ab/ x";
  cursor = spaced;
  Regex plain(&cursor);
  EXPECT_EQ(plain.flags(), 0);
  EXPECT_STREQ(cursor, " x");

  const char* all = "/a.b/smi,";
  cursor = all;
  Regex flags(&cursor);
  EXPECT_EQ(flags.flags(), Regex::kDotAll | Regex::kMultiline | Regex::kIgnoreCase);
  EXPECT_STREQ(cursor, ",");
  // This match needs two flags at once: i for the capital letters and s for the dot to take the
  // line feed. The m flag is covered only by the flags() comparison.
  EXPECT_TRUE(regexMatchesWhole(flags, "A\nB"));

  // A "/" inside a class does not close the pattern.
  const char* cls = "/[/]x/";
  cursor = cls;
  Regex slash(&cursor);
  EXPECT_TRUE(regexMatchesWhole(slash, "/x"));
  EXPECT_STREQ(cursor, "");
}

TEST(RegexTest, LineBreaksInDelimitedFormOnlyInClassOrEscaped) {
  const char* inClass = "/a[\n]b/";
  Regex c(&inClass);
  EXPECT_TRUE(regexMatchesWhole(c, "a\nb"));
  const char* escaped = "/a\\\nb/";
  Regex e(&escaped);
  EXPECT_TRUE(regexMatchesWhole(e, "a\nb"));
  // The plain form takes the line feed as an ordinary character.
  Regex plain("a\nb", 0);
  EXPECT_TRUE(regexMatchesWhole(plain, "a\nb"));
  EXPECT_FALSE(plain.delimited());
}

TEST(RegexTest, SubstitutionResolvesEscapesAndKeepsReferences) {
  // Escapes are resolved in the expected replacement while $1 stays as written, and an escaped
  // dollar becomes a bare one. \0 gives the digit 0 here, whereas a pattern reads it as NUL. The
  // literals are split after \xa9 and \x80 because a C++ hex escape would swallow the hex digit
  // that follows.
  struct Case {
    const char* text;
    const char* replacement;
    int groups;
    const char* rest;
  } cases[] = {
      {"s/(\\w+)-/$1 to /", "$1 to ", 1, ""},
      {"s/a/\\/\\\\\\$\\n\\t\\u00e9\\x41\\cA/m;",
       "/\\$\n\t\xc3\xa9"
       "A\x01",
       0, ";"},
      {"s/a//", "", 0, ""},
      {"s/[/]/x/", "x", 0, ""},
      {"s/a/\\ud83d\\ude00\\0/",
       "\xf0\x9f\x98\x80"
       "0",
       0, ""},
  };
  for (const auto& c : cases) {
    const char* cursor = c.text;
    String replacement;
    Regex re(&cursor, &replacement);
    EXPECT_STREQ(replacement.c_str(), c.replacement) << c.text;
    EXPECT_EQ(re.groupCount(), c.groups) << c.text;
    EXPECT_STREQ(cursor, c.rest) << c.text;
    EXPECT_TRUE(re.delimited());
  }
  // A null replacement pointer is accepted, and the flags after the third slash are still read.
  const char* flagged = "s/a/b/m";
  Regex re(&flagged, nullptr);
  EXPECT_EQ(re.flags(), Regex::kMultiline);
}

TEST(RegexTest, HeapHandles) {
  // Handles from the three regexNew functions are released with regexFree(), which also takes
  // null.
  Regex* re = regexNew("(a)(b)", Regex::kIgnoreCase);
  EXPECT_EQ(regexGroupCount(re), 2);
  EXPECT_EQ(regexFlags(re), Regex::kIgnoreCase);
  regexFree(re);
  regexFree(nullptr);

  const char* text = "/x/s";
  Regex* d = regexNewDelimited(&text);
  EXPECT_EQ(regexFlags(d), Regex::kDotAll);
  regexFree(d);

  const char* sub = "s/(x)/y/";
  String replacement;
  Regex* s = regexNewSubstitution(&sub, &replacement);
  EXPECT_EQ(regexGroupCount(s), 1);
  EXPECT_STREQ(replacement.c_str(), "y");
  regexFree(s);

  EXPECT_THROW(regexNew("(", 0), Exception);
}

}  // namespace
}  // namespace plat
