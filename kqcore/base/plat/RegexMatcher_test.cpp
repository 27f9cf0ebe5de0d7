/*
 * Checks the matching operations through tables of pattern, text and expected result, and drives
 * RegexMatcher directly for repeated searches and for skipping ahead. Results are turned into
 * short strings by describeSearch, describeSplit and findAll, so one comparison covers positions
 * or pieces together with the groups. Further tests check that escaped text matches itself and
 * that nested repetitions finish on long input.
 */
#include "kqcore/base/plat/RegexMatcher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kqcore/base/plat/Regex.h"

namespace plat {
namespace {

constexpr int kS = Regex::kDotAll;
constexpr int kM = Regex::kMultiline;
constexpr int kI = Regex::kIgnoreCase;

// "@start:match|group1|..." with "-" for a group that did not take part, or
// "none".
std::string describeSearch(const Regex& re, const char* text, const char* end = nullptr) {
  // Needs no initial values, because regexSearch clears the first maxGroups entries, here all
  // nine, before it searches.
  const char* starts[9];
  const char* ends[9];
  const char* matchEnd = end;
  const char* start = regexSearch(re, text, &matchEnd, starts, ends, 9);
  if (!start) {
    EXPECT_EQ(matchEnd, nullptr);
    return "none";
  }
  // Built from two pointers rather than a C string, so a match that contains NUL keeps its full
  // length.
  std::string out = "@" + std::to_string(start - text) + ":" + std::string(start, matchEnd);
  for (int k = 0; k < re.groupCount() && k < 9; k++) {
    EXPECT_EQ(starts[k] == nullptr, ends[k] == nullptr);
    out += "|" + (starts[k] ? std::string(starts[k], ends[k]) : std::string("-"));
  }
  return out;
}

// The priority rows show that the written order decides, not the length: a|ab on "ab" reports "a",
// and the lazy a*? reports an empty match at 0. In the group rows a repeated group forgets its
// inner groups on each round, so ((a)|b)+ on "ab" ends with group 1 as "b" and group 2 unset.
TEST(RegexMatcherTest, SearchTable) {
  struct Case {
    const char* pattern;
    int flags;
    const char* text;
    const char* expected;
  } cases[] = {
      // Priority: leftmost, then alternation and repetition as written.
      {"a|ab", 0, "ab", "@0:a"},
      {"ab|a", 0, "ab", "@0:ab"},
      {"a*?", 0, "aaa", "@0:"},
      {"a+?", 0, "aaa", "@0:a"},
      {"a??b", 0, "ab", "@0:ab"},
      {"<.*?>", 0, "<a><b>", "@0:<a>"},
      {"<.*>", 0, "<a><b>", "@0:<a><b>"},
      {"a+", 0, "baaa", "@1:aaa"},
      {"x*", 0, "abc", "@0:"},
      {"a|", 0, "b", "@0:"},
      {"|a", 0, "a", "@0:"},
      {"b", 0, "abc", "@1:b"},
      {"d", 0, "abc", "none"},
      // Groups.
      {"(a+)(b)?", 0, "aab", "@0:aab|aa|b"},
      {"(a)|b", 0, "b", "@0:b|-"},
      {"(?:(a)|b)+", 0, "ab", "@0:ab|-"},
      {"((a)|b)+", 0, "ab", "@0:ab|b|-"},
      {"(a*)*b", 0, "aab", "@0:aab|aa"},
      {"(a)(?:b(c))?", 0, "ab", "@0:a|a|-"},
      {"(\\w+)@(\\w+)", 0, "mail me@host now", "@5:me@host|me|host"},
      // Assertions.
      {"^b", 0, "ab", "none"},
      {"^b", kM, "a\nb", "@2:b"},
      {"a$", 0, "a\nb", "none"},
      {"a$", kM, "a\nb", "@0:a"},
      {"a$", kM, "a\xe2\x80\xa8", "@0:a"},
      {"^$", kM, "a\r\rb", "@2:"},
      {"\\bfoo\\b", 0, "afoo foo.", "@5:foo"},
      {"\\Boo", 0, "foo", "@1:oo"},
      {"\\b", 0, "\xc3\xa9", "none"},
      {"\\B", 0, "\xc3\xa9", "@0:"},
      // Dot and line terminators.
      {".", 0, "\n", "none"},
      {".", kS, "\n", "@0:\n"},
      {".+", 0,
       "ab\xe2\x80\xa9"
       "c",
       "@0:ab"},
      // Classes.
      {"[z-a]", 0, "az", "none"},
      {"[a-]+", 0, "xa-b", "@1:a-"},
      {"[\\d-z]+", 0, "x1-z", "@1:1-z"},
      {"[a-\\d]+", 0, "xa-5", "@1:a-5"},
      {"[]", 0, "a", "none"},
      {"[^]", 0, "\n", "@0:\n"},
      {"[^a-c]+", 0, "abxyc", "@2:xy"},
      {"[\\b]", 0, "a\bb", "@1:\b"},
      {"[\\]\\-]+", 0, "a]-b", "@1:]-"},
      {"\\s+", 0, "a \xc2\xa0\t\xe3\x80\x80z", "@1: \xc2\xa0\t\xe3\x80\x80"},
      {"\\S+", 0, " \xe2\x80\x8bx ", "@1:\xe2\x80\x8bx"},
      {"[\\S]+", 0, " ab ", "@1:ab"},
      {"\\d+", 0, "ab123c", "@2:123"},
      {"\\D+", 0, "12ab3", "@2:ab"},
      {"[\\D]+", 0, "12ab3", "@2:ab"},
      {"\\w+", 0, "--a_Z9--", "@2:a_Z9"},
      {"\\W+", 0, "ab, cd", "@2:, "},
      {"[\\W]+", 0, "ab, cd", "@2:, "},
      // Case-insensitive matching touches ASCII letters only.
      {"abc", kI, "xABC", "@1:ABC"},
      {"[a-c]+", kI, "ABCd", "@0:ABC"},
      {"[A-C]+", kI, "abcD", "@0:abc"},
      {"[^a]", kI, "Ab", "@1:b"},
      {"[Z-a]+", kI, "zZ_y", "@0:zZ_"},
      {"\xc3\xa9", kI, "\xc3\x89", "none"},
      {"abc", 0, "ABC", "none"},
      // UTF-8 text is matched by code point.
      {".", 0, "\xc3\xa9", "@0:\xc3\xa9"},
      {"\xc3\xa9+", 0, "a\xc3\xa9\xc3\xa9", "@1:\xc3\xa9\xc3\xa9"},
      {"[\xc3\xa0-\xc3\xbc]", 0, "x\xc3\xa9", "@1:\xc3\xa9"},
      {"\\u00e9", 0, "\xc3\xa9", "@0:\xc3\xa9"},
      {"\\ud83d\\ude00", 0, "a\xf0\x9f\x98\x80", "@1:\xf0\x9f\x98\x80"},
      {"a.c", 0,
       "a\xf0\x9f\x98\x80"
       "c",
       "@0:a\xf0\x9f\x98\x80"
       "c"},
      // Invalid bytes: "." and complemented classes match, ranges do not.
      {".", 0, "\xff", "@0:\xff"},
      {"[^a]", 0, "a\xff", "@1:\xff"},
      {"\\D", 0, "\xff", "@0:\xff"},
      {"[\\D]", 0, "\xff", "none"},
      {"[\\x00-\\uffee]", 0, "\xff", "none"},
      {"a.b", 0,
       "a\xe2"
       "b",
       "@0:a\xe2"
       "b"},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, c.flags);
    EXPECT_EQ(describeSearch(re, c.text), c.expected) << c.pattern << " on " << c.text;
  }
}

TEST(RegexMatcherTest, SearchHonoursEndAndGroupLimits) {
  // An explicit end lets the text hold NUL and cuts it short.
  Regex nul("\\0b", 0);
  // The array has four bytes including its own terminator, so text + 3 ends just after the "b".
  // The expected string gives its length, 5, because construction from a bare literal would stop
  // at the NUL.
  const char text[] = "a\0b";
  EXPECT_EQ(describeSearch(nul, text, text + 3), std::string("@1:\0b", 5));
  Regex b("b", 0);
  EXPECT_EQ(describeSearch(b, "abc", nullptr), "@1:b");
  const char* abc = "abc";
  const char* end = abc + 1;
  EXPECT_EQ(regexSearch(b, abc, &end, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(end, nullptr);

  // Only the first maxGroups entries are written.
  Regex two("(a)(b)", 0);
  // The non-null fillers show what was written: with maxGroups 1, entry 0 changes and entry 1 must
  // keep abc.
  const char* starts[3] = {nullptr, abc, abc};
  const char* ends[3] = {nullptr, abc, abc};
  const char* ab = "xab";
  EXPECT_EQ(regexSearch(two, ab, nullptr, starts, ends, 1), ab + 1);
  EXPECT_EQ(starts[0], ab + 1);
  EXPECT_EQ(ends[0], ab + 2);
  EXPECT_EQ(starts[1], abc);
  EXPECT_EQ(regexSearch(two, ab, nullptr, nullptr, nullptr, -3), ab + 1);

  // A failed search clears the outputs.
  starts[0] = ends[0] = abc;
  EXPECT_EQ(regexSearch(two, "ba", nullptr, starts, ends, 2), nullptr);
  EXPECT_EQ(starts[0], nullptr);
  EXPECT_EQ(ends[1], nullptr);
}

// A whole match may need a path that a search would not choose. For (a|ab)(c|bcd) on "abcd", only
// a followed by bcd covers the text, and a*? has to stretch over "aaa" although a search would
// settle for the empty match.
TEST(RegexMatcherTest, MatchesWholeAndContains) {
  struct Case {
    const char* pattern;
    int flags;
    const char* text;
    bool whole;
    bool contains;
  } cases[] = {
      {"ab", 0, "abc", false, true},
      {"ab", 0, "ab", true, true},
      {"", 0, "", true, true},
      {"", 0, "a", false, true},
      {"a|ab", 0, "ab", true, true},
      {"(a|ab)(c|bcd)", 0, "abcd", true, true},
      {"a*", 0, "aaa", true, true},
      {"a*?", 0, "aaa", true, true},
      {"\\d+", 0, "12x", false, true},
      {"^a$", 0, "a", true, true},
      {"^b", 0, "abc", false, false},
      {"$", 0, "abc", false, true},
      {"\xc3\xa9.", 0, "\xc3\xa9x", true, true},
      {"d", 0, "abc", false, false},
      {"A", kI, "a", true, true},
      {"b$", kM, "ab\ncd", false, true},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, c.flags);
    EXPECT_EQ(regexMatchesWhole(re, c.text), c.whole) << c.pattern << " on " << c.text;
    EXPECT_EQ(regexContains(re, c.text), c.contains) << c.pattern << " on " << c.text;
  }
  Regex re("b", 0);
  const char* text = "abc";
  EXPECT_FALSE(regexContains(re, text, text + 1));
  EXPECT_TRUE(regexMatchesWhole(re, text + 1, text + 2));
  EXPECT_FALSE(regexContains(re, nullptr));
  Regex empty("", 0);
  EXPECT_TRUE(regexMatchesWhole(empty, nullptr));
}

// Three different causes give a null String: no match, no group in the pattern, and a group that
// took no part. A group that matched nothing, as in x(), gives an empty String instead, and isNull
// tells the two apart.
TEST(RegexMatcherTest, ExtractGroup) {
  Regex lang("lang=(\\w+)", 0);
  EXPECT_STREQ(regexExtractGroup(lang, "x lang=de y").c_str(), "de");
  EXPECT_TRUE(regexExtractGroup(lang, "x lang= y").isNull());
  Regex noGroup("a", 0);
  EXPECT_TRUE(regexExtractGroup(noGroup, "a").isNull());
  Regex unset("(a)|b", 0);
  EXPECT_TRUE(regexExtractGroup(unset, "b").isNull());
  Regex empty("x()", 0);
  String group = regexExtractGroup(empty, "x");
  EXPECT_FALSE(group.isNull());
  EXPECT_STREQ(group.c_str(), "");
}

// One long row walks through the reference forms. With two groups, $0 and $3 name no group and
// stay as written, as do $x and the last $, while $2$1 swaps the captures to "ba". For x* on
// "abc", empty matches at 0, 1, 2 and 3 put a dash before each letter and one at the end.
TEST(RegexMatcherTest, ReplaceTable) {
  constexpr int kAll = 0x7FFFFFFF;
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    bool keep;
    int max;
    const char* expected;
  } cases[] = {
      {"x*", "abc", "-", true, kAll, "-a-b-c-"},
      {"b*", "abc", "-", true, kAll, "-a--c-"},
      {"(\\w+)", "hello world", "[$1]", true, 1, "[hello] world"},
      {"(\\w+)", "hello world", "[$1]", false, 1, "[hello]"},
      {"(\\w+)", "hello world", "[$1]", true, kAll, "[hello] [world]"},
      {"(\\w+)", "hello world", "[$1]", false, kAll, "[hello][world]"},
      {"(a)(b)", "xaby", "$0|$$|$3|$2$1|$&|$`|$'|$x|$", true, kAll, "x$0|$|$3|ba|ab|x|y|$x|$y"},
      {"(a)", "a", "$12|$01|$ 1|$-1", true, kAll, "$12|a|$ 1|$-1"},
      {"(a)|b", "ab", "<$1>", true, kAll, "<a><>"},
      {"a", "aaa", "b", true, 2, "bba"},
      {"a", "aaa", "b", true, 0, "aaa"},
      {"a", "aaa", "b", false, 0, ""},
      {"a", "bab", nullptr, true, kAll, "bb"},
      {"z", "abc", "-", true, kAll, "abc"},
      {"z", "abc", "-", false, kAll, ""},
      {"$", "ab", "!", true, kAll, "ab!"},
      {"^", "ab\ncd", ">", true, kAll, ">ab\ncd"},
      {"o", "f\xc3\xb6o", "0", true, kAll,
       "f\xc3\xb6"
       "0"},
      // After an empty match the search moves on by a whole character.
      {"x*", "\xc3\xa9", "-", true, kAll, "-\xc3\xa9-"},
      {"", "\xe6\x97\xa5\xe6\x9c\xac", "|", true, kAll, "|\xe6\x97\xa5|\xe6\x9c\xac|"},
      {"[^x]*?", "\xf0\x9f\x98\x80", "-", true, kAll, "-\xf0\x9f\x98\x80-"},
      {"x*", "a\xff", "-", true, kAll, "-a-\xff-"},
      {"(?:)", "ab", "-", true, kAll, "-a-b-"},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, 0);
    // The leading "<" must survive, which shows that the result is appended rather than assigned.
    DString out("<");
    regexReplace(re, c.text, c.replacement, out, c.keep, c.max);
    EXPECT_EQ(std::string(out.c_str()), "<" + std::string(c.expected))
        << c.pattern << " on " << c.text;
  }
  Regex re("o", 0);
  DString first;
  regexReplaceFirst(re, "foo", "0", first, true);
  EXPECT_STREQ(first.c_str(), "f0o");
  DString all;
  regexReplaceAll(re, "foo", "0", all, true);
  EXPECT_STREQ(all.c_str(), "f00");
}

std::string describeSplit(const std::vector<String>& pieces) {
  std::string out;
  // A null String prints as [null] and an empty one as [], so a group that took no part differs
  // from an empty piece.
  for (const auto& p : pieces) out += "[" + (p.isNull() ? std::string("null") : p.c_str()) + "]";
  return out;
}

// On the empty text the result depends on the match: x* matches it and yields no pieces, while y
// and the comma fail and yield one empty piece. In the (x)|, row the separator is the comma, so
// group 1 adds a null piece between "a" and "b".
TEST(RegexMatcherTest, SplitTable) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* expected;
  } cases[] = {
      {",", "a,b,", "[a][b][]"},
      {"(\\d)", "a1b", "[a][1][b]"},
      {"x*", "", ""},
      {"y", "", "[]"},
      {",", "", "[]"},
      {",", ",", "[][]"},
      {"", "abc", "[a][b][c]"},
      {"x*", "axb", "[a][b]"},
      {"\\s*", "a b", "[a][b]"},
      {"(x)|,", "a,b", "[a][null][b]"},
      {"(-)(x)?", "a-b", "[a][-][null][b]"},
      {",", "abc", "[abc]"},
      {"", "\xe6\x97\xa5\xe6\x9c\xac", "[\xe6\x97\xa5][\xe6\x9c\xac]"},
      {"\xc3\xa9",
       "a\xc3\xa9"
       "b",
       "[a][b]"},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, 0);
    std::vector<String> pieces;
    // regexSplit must add after what the vector already holds, so this piece stays in front.
    pieces.emplace_back("keep");
    regexSplit(re, c.text, pieces);
    EXPECT_EQ(describeSplit(pieces), "[keep]" + std::string(c.expected))
        << c.pattern << " on " << c.text;
  }
}

TEST(RegexMatcherTest, EscapeTable) {
  struct Case {
    const char* text;
    bool delimited;
    const char* expected;
  } cases[] = {
      {"3.5", false, "\\u0033\\.5"},
      {"a3", false, "a3"},
      {"$()*+.?[\\]^{|}", false, "\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}"},
      {"a/b\nc\rd", false, "a/b\nc\rd"},
      {"a/b\nc\rd", true, "a\\/b\\nc\\rd"},
      {"\xe2\x80\xa8\xe2\x80\xa9", true, "\\u2028\\u2029"},
      {"\xe2\x80\xa8", false, "\xe2\x80\xa8"},
      {"x\xffy", false, "x[]y"},
      {"\xc3\xa9-", false, "\xc3\xa9-"},
      {"", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(regexEscape(c.text, c.delimited).c_str(), c.expected) << c.text;
}

TEST(RegexMatcherTest, EscapedTextMatchesItselfInEveryForm) {
  const char* texts[] = {"3.5",           "a+b*(c)",    "[x]{2}|^$", "\xc3\xa9/\\\n\r",
                         "0\xe2\x80\xa8", "99 bottles?"};
  for (const char* t : texts) {
    Regex plain(regexEscape(t, false).c_str(), 0);
    EXPECT_TRUE(regexMatchesWhole(plain, t)) << t;
    std::string delimited = "/" + std::string(regexEscape(t, true).c_str()) + "/";
    const char* cursor = delimited.c_str();
    Regex d(&cursor);
    EXPECT_TRUE(regexMatchesWhole(d, t)) << t;
    // The cursor stops at the terminating NUL only if no slash or line break in the text ended the
    // pattern early.
    EXPECT_STREQ(cursor, "");
  }
}

// No time is measured; the check is that the test finishes. A backtracking matcher can divide
// 100000 letters between the nested stars in exponentially many ways before it gives up, while the
// machine here keeps at most one thread per program position.
TEST(RegexMatcherTest, PathologicalPatternsRunInLinearTime) {
  const std::string run(100000, 'a');
  Regex nestedStar("(a*)*b", 0);
  EXPECT_FALSE(regexContains(nestedStar, run.c_str()));
  EXPECT_EQ(describeSearch(nestedStar, run.c_str()), "none");
  EXPECT_FALSE(regexMatchesWhole(nestedStar, run.c_str()));
  Regex alternatives("(a|a)*b", 0);
  EXPECT_FALSE(regexContains(alternatives, run.c_str()));
  Regex plusPlus("(a+a+)+$", 0);
  EXPECT_TRUE(regexMatchesWhole(plusPlus, run.c_str()));
  // With a "b" at the end the same pattern matches from offset 0, and the greedy inner star takes
  // all 100000 letters in one round.
  const std::string withB = run + "b";
  const char* start = nullptr;
  const char* end = nullptr;
  const char* m = regexSearch(nestedStar, withB.c_str(), nullptr, &start, &end, 1);
  EXPECT_EQ(m, withB.c_str());
  EXPECT_EQ(end - start, 100000);
}

// Every match as "start-end/g1-end1...", from a matcher that either may skip
// ahead to a leading literal (built from the expression) or may not (built
// from the bare program).
std::string findAll(const Regex& re, const std::string& text, bool fromProgram) {
  int slots = 2 * re.groupCount() + 2;
  const char* t = text.data();
  const char* end = t + text.size();
  // RegexMatcher cannot be copied; both arms are temporaries of the same type, so since C++17 the
  // chosen one is constructed directly in m.
  RegexMatcher m = fromProgram ? RegexMatcher(re.program().data(), re.searchStart(),
                                              re.programLength(), slots, re.flags(), t, end)
                               : RegexMatcher(re, re.searchStart(), slots, t, end);
  std::string out;
  bool more = true;
  while (more && m.findNext(more)) {
    // Even slots end in "-" and odd ones in "/", so a match from 1 to 3 prints as 1-3/ and an
    // unset group as -1--1/.
    for (int i = 0; i < slots; i++) out += std::to_string(m.matchSlot(i)) + (i % 2 ? "/" : "-");
    out += " ";
  }
  return out;
}

// The matcher built from the bare program has no leading literal to skip to, so it reads the text
// character by character and serves as the reference. The texts put truncated sequences and stray
// bytes next to literals, where a jump could land wrongly or misjudge the preceding character.
TEST(RegexMatcherTest, SkippingToLeadingLiteralFindsTheSameMatches) {
  struct Case {
    const char* pattern;
    int flags;
  } patterns[] = {
      {"foo\\b", 0},  {"b", kI},   {"x+", 0},  {"(?:(a)x)|ab", 0}, {"\\xe9t\\xe9", 0},   {"\\0", 0},
      {"(x)(y)?", 0}, {"a.c", kS}, {"b$", kM}, {"B\\w", kI},       {"\xe6\x97\xa5", kI},
  };
  // The text with NUL bytes needs the explicit length 4; findAll passes both ends as pointers, so
  // the NULs are searched too.
  const std::string texts[] = {
      "foox foo foo",
      "aaB b\nab",
      "\xe2x\xf0\x9f\x98x\xc3\xa9t\xc3\xa9\xe6\x97\xa5x\xff\xe9t\xe9",
      std::string("a\0b\0", 4) + "abxxyaxab",
      "b\nab\rBw\na\nc xyxx",
  };
  for (const auto& p : patterns) {
    Regex re(p.pattern, p.flags);
    for (const auto& t : texts)
      EXPECT_EQ(findAll(re, t, false), findAll(re, t, true)) << p.pattern << " on " << t;
  }
}

TEST(RegexMatcherTest, MatcherStepsThroughText) {
  Regex re("b+", 0);
  const char* text = "abbcb";
  RegexMatcher m(re, re.searchStart(), 2, text, text + 5);
  bool more = true;
  ASSERT_TRUE(m.findNext(more));
  EXPECT_EQ(m.matchSlot(0), 1);
  EXPECT_EQ(m.matchSlot(1), 3);
  ASSERT_TRUE(m.findNext(more));
  EXPECT_EQ(m.matchSlot(0), 4);
  // The match 4-5 touches the end of the text but is not empty, so more stays true and only the
  // next call finds nothing left.
  EXPECT_TRUE(more);
  EXPECT_FALSE(m.findNext(more));

  // An empty match at the end clears the more flag.
  Regex empty("x*", 0);
  RegexMatcher e(empty, empty.searchStart(), 2, text, text + 5);
  int count = 0;
  more = true;
  while (more && e.findNext(more)) count++;
  EXPECT_EQ(count, 6);
  std::string expanded;
  // Expands the last match found, the empty one at offset 5, so $& adds nothing between the
  // brackets.
  e.expandReplacement("[$&]", expanded);
  EXPECT_EQ(expanded, "[]");
}

}  // namespace
}  // namespace plat
