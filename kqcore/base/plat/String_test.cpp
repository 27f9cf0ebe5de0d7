/*
 * Checks the plat string helpers: owning strings, null-tolerant C-string functions, tokenisers,
 * set splitting, wildcard matching, bounded buffer appends and variable expansion. Most tests walk
 * a local table, and a trace or streamed message names the row that failed. Text that a helper
 * edits in place sits in a writable array or an owning string, since a literal must not be written
 * to. The expansion test also changes the process environment, so it clears its own variable at
 * the end.
 */
#include "kqcore/base/plat/String.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kqcore/base/plat/Exception.h"

namespace plat {
namespace {

TEST(StringTest, OwnershipAndEquality) {
  String a("abc");
  String b = a;
  // Copying duplicates the array, so the pointers differ although the texts compare equal.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == "abc");
  EXPECT_TRUE("abc" == a);
  String c = std::move(b);
  // The move hands the array to c and leaves the source null, not empty.
  EXPECT_TRUE(b.isNull());
  EXPECT_STREQ(c, "abc");
  EXPECT_TRUE(String() == String());
  // Null and "" are different values: null equals only null.
  EXPECT_FALSE(String() == String(""));
  EXPECT_TRUE(strDup(nullptr).isNull());
  EXPECT_STREQ(strDup("abcdef", 3), "abc");
  EXPECT_STREQ(strDup("ab\0cd", 4), "ab");
  EXPECT_STREQ(String::format("%d-%s", 7, "x"), "7-x");
  // This result belongs to the caller and comes from malloc, so it is freed with free, not
  // delete[].
  char* m = strDupMalloc("hi");
  EXPECT_STREQ(m, "hi");
  std::free(m);
}

TEST(StringTest, SecureStringAssignFromOwnText) {
  // assign has to copy the new text before it lets go of the old array, or "word" would be read
  // from freed memory.
  SecureString s("password");
  s.assign(s.get() + 4);  // the source lies in the array being replaced
  EXPECT_STREQ(s, "word");
  s.assign(nullptr);
  EXPECT_TRUE(s.isNull());
  // release() gives up the array and reset() takes it over, so it has one owner throughout.
  s.reset(strDup("new").release());
  EXPECT_STREQ(s, "new");
  SecureString t;
  t = s;
  EXPECT_STREQ(t, "new");
}

TEST(StringTest, NullAndLengthRules) {
  EXPECT_EQ(strLen(nullptr), 0);
  EXPECT_EQ(strNLen("abcdef", 3), 3);
  EXPECT_EQ(strNLen("ab", 5), 2);
  // A negative limit means no limit, while 0 reads nothing.
  EXPECT_EQ(strNLen("ab", -1), 2);
  EXPECT_EQ(strNLen("ab", 0), 0);
  char dst[4];
  // The result is the full source length, 6, not the 3 characters that fit beside the NUL. A
  // result of at least the buffer size therefore tells the caller that the text was cut.
  EXPECT_EQ(strCopy(dst, "abcdef", sizeof(dst)), 6);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(strCopy(dst, nullptr, sizeof(dst)), 0);
  EXPECT_STREQ(dst, "");
  EXPECT_EQ(strCompare(nullptr, nullptr), 0);
  // Null sorts before every text, even the empty one.
  EXPECT_LT(strCompare(nullptr, ""), 0);
  EXPECT_GT(strCompare("", nullptr), 0);
  // 0xC3 is 195 unsigned, above 'a' (97). As a signed char it would be -61 and the order would
  // flip.
  EXPECT_LT(strCompare("a", "\xC3\xA9"), 0);  // bytes compare unsigned
}

TEST(StringTest, PrefixAndSuffixTable) {
  // A null prefix or suffix matches like an empty one. Null text acts as empty text too: it starts
  // with "" but not with "a".
  struct Case {
    const char* text;
    const char* fix;
    bool starts, startsNoCase, ends, endsNoCase;
  } cases[] = {
      {"Hello", "He", true, true, false, false},   {"Hello", "he", false, true, false, false},
      {"Hello", "LLO", false, false, false, true}, {"Hello", "llo", false, false, true, true},
      {"Hello", nullptr, true, true, true, true},  {nullptr, "", true, true, true, true},
      {nullptr, "a", false, false, false, false},  {"lo", "Hello", false, false, false, false},
  };
  for (const Case& c : cases) {
    // Building a std::string from a null pointer is undefined, so null fields are replaced before
    // they are traced.
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + "/" + (c.fix ? c.fix : "(null)"));
    EXPECT_EQ(strStartsWith(c.text, c.fix), c.starts);
    EXPECT_EQ(strStartsWithNoCase(c.text, c.fix), c.startsNoCase);
    EXPECT_EQ(strEndsWith(c.text, c.fix), c.ends);
    EXPECT_EQ(strEndsWithNoCase(c.text, c.fix), c.endsNoCase);
  }
}

TEST(StringTest, SearchTrimAndCase) {
  const char* hay = "Some TeXt here";
  EXPECT_EQ(strCaseFind(hay, "text"), hay + 5);
  EXPECT_EQ(strCaseFind(hay, ""), hay);
  EXPECT_EQ(strCaseFind(hay, "nope"), nullptr);
  EXPECT_EQ(strCaseFind(static_cast<const char*>(nullptr), "x"), nullptr);
  const char* r = "ab\0cd";
  EXPECT_TRUE(strHasCharInRange(r, r + 2, 'b'));
  // The range reaches 'c' at index 3, but the scan ends at the NUL at index 2.
  EXPECT_FALSE(strHasCharInRange(r, r + 5, 'c'));  // past the NUL
  EXPECT_FALSE(strHasNonBlank(" \t\r\n"));
  // Blank means space, tab, CR and LF. A vertical tab counts as text, which is also why the right
  // trim below stops at it.
  EXPECT_TRUE(strHasNonBlank(" \v"));
  EXPECT_FALSE(strHasNonBlank(nullptr));

  char buf[] = " \t\n keep \v \r\n";
  strTrimLeft(buf);
  strTrimRight(buf);
  EXPECT_STREQ(buf, "keep \v");
  char chars[] = "a-b_c-d";
  strRemoveChars(chars, "-_");
  EXPECT_STREQ(chars, "abcd");

  String s("Mixed \xC3\xA9 Case");
  // Only ASCII letters change case. The two bytes of the accented letter pass through untouched,
  // so UTF-8 text stays valid.
  EXPECT_STREQ(strToUpperAscii(s), "MIXED \xC3\xA9 CASE");
  EXPECT_STREQ(strToLowerAscii(s), "mixed \xC3\xA9 case");
}

TEST(StringTest, InsertEveryTable) {
  // Separators go between groups only: six characters by 2 give "AB-CD-EF" with none at the end,
  // and a seventh forms a short last group. A group size of 0 leaves the text alone.
  struct Case {
    const char* in;
    char sep;
    int n;
    const char* out;
  } cases[] = {
      {"ABCDEF", ':', 3, "ABC:DEF"},
      {"ABCDEF", '-', 2, "AB-CD-EF"},
      {"ABCDEFG", '-', 2, "AB-CD-EF-G"},
      {"ABCDEF", ':', 0, "ABCDEF"},
      {"A", ':', 1, "A"},
      {nullptr, ':', 2, ""},
  };
  for (const Case& c : cases) {
    String s(c.in);
    strInsertEvery(s, c.sep, c.n);
    EXPECT_STREQ(s, c.out) << c.n;
  }
}

TEST(StringTest, HashIsFnv1aWithSignedBytes) {
  EXPECT_EQ(strHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(strHash("a"), 0xaf63dc4c8601ec8cULL);  // standard FNV-1a for ASCII
  // As a signed char, 0x80 widens to 0xffffffffffffff80 before the XOR, so bytes above 0x7f hash
  // differently from standard FNV-1a.
  uint64_t signedForm = (0xcbf29ce484222325ULL ^ 0xffffffffffffff80ULL) * 0x100000001b3ULL;
  EXPECT_EQ(strHash("\x80"), signedForm);
}

TEST(StringTest, UniqueStrings) {
  std::vector<String> list;
  addUniqueString(list, "a");
  addUniqueString(list, "b");
  addUniqueString(list, "a");
  // The comparison is case-sensitive: the second "a" was dropped, but "A" is new and goes to the
  // end.
  addUniqueString(list, "A");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[2], "A");
}

// Runs a tokeniser to the end and joins the tokens with '|'.
template <typename Next>
std::string tokens(const char* text, Next next) {
  // The tokenisers work through a cursor into mutable text, so each run gets its own copy. A null
  // token ends the loop below; an empty token does not and shows up as a bare '|'.
  std::string copy(text);
  char* cursor = copy.data();
  std::string out;
  while (char* t = next(&cursor)) out += std::string(t) + "|";
  return out;
}

TEST(StringTest, TokeniserTable) {
  // Without skipping, n separators give n + 1 tokens, so "a," yields "a" and an empty one, and ""
  // yields one empty token. With skipping, ",," yields none. A text that lacks a tokeniser's
  // separator comes back whole.
  struct Case {
    const char* text;
    bool skipEmpty;
    const char* tok;     // strTok with ','
    const char* tokAny;  // strTokAny with ",;"
    const char* tokStr;  // strTokStr with "::"
  } cases[] = {
      {"a,,b", false, "a||b|", "a||b|", "a,,b|"},
      {"a,,b", true, "a|b|", "a|b|", "a,,b|"},
      {"a,", false, "a||", "a||", "a,|"},
      {",,", true, "", "", ",,|"},
      {"", false, "|", "|", "|"},
      {"x;y,z", false, "x;y|z|", "x|y|z|", "x;y,z|"},
      {"a::::b::", false, "a::::b::|", "a::::b::|", "a||b||"},
      {"::a::::b::", true, "::a::::b::|", "::a::::b::|", "a|b|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.skipEmpty ? " skip" : ""));
    EXPECT_EQ(tokens(c.text, [&](char** cur) { return strTok(cur, ',', c.skipEmpty); }), c.tok);
    EXPECT_EQ(
        tokens(c.text, [&](char** cur) { return strTokAny(cur, ",;", nullptr, c.skipEmpty); }),
        c.tokAny);
    EXPECT_EQ(tokens(c.text, [&](char** cur) { return strTokStr(cur, "::", c.skipEmpty); }),
              c.tokStr);
  }
}

TEST(StringTest, TokAnyReportsSeparatorAndSplitLast) {
  char text[] = "k=v;w";
  char* cursor = text;
  char found = 'x';
  EXPECT_STREQ(strTokAny(&cursor, "=;", &found), "k");
  EXPECT_EQ(found, '=');
  EXPECT_STREQ(strTokAny(&cursor, "=;", &found), "v");
  EXPECT_EQ(found, ';');
  EXPECT_STREQ(strTokAny(&cursor, "=;", &found), "w");
  // The last token was ended by the NUL rather than a separator, and the null cursor marks that
  // nothing is left.
  EXPECT_EQ(found, '\0');
  EXPECT_EQ(cursor, nullptr);

  char name[] = "report.old.txt";
  cursor = name;
  // The part after the last dot is returned, and the cursor keeps the part before it.
  EXPECT_STREQ(strSplitLast(&cursor, '.'), "txt");
  EXPECT_STREQ(cursor, "report.old");
  char plain[] = "README";
  cursor = plain;
  // Without a separator the whole text is the result and the cursor becomes null.
  EXPECT_STREQ(strSplitLast(&cursor, '.'), "README");
  EXPECT_EQ(cursor, nullptr);
}

TEST(StringTest, SplitAndJoin) {
  struct Case {
    const char* text;
    const char* joined;  // elements in set order joined with "+"
    // Includes the empty element, which joinStrings leaves out: "a,,b" holds "", "a" and "b" but
    // joins to "a+b". Duplicates count once, so "b,a,b" gives 2.
    size_t count;
  } cases[] = {
      {"a,,b", "a+b", 3}, {"a,", "a", 2}, {"", "", 1}, {"b,a,b", "a+b", 2}, {",x", "x", 2},
  };
  for (const Case& c : cases) {
    StringSet set = splitToSet(c.text, ',');
    EXPECT_EQ(set.size(), c.count) << c.text;
    DString out;
    joinStrings(out, set.begin(), set.end(), "+");
    EXPECT_STREQ(out.c_str(), c.joined) << c.text;
  }
  StringSet set;
  // Null text adds nothing, whereas "" in the table above adds one empty element.
  splitInto(nullptr, set, ',');
  EXPECT_TRUE(set.empty());
  set.insert(String());
  set.insert(String("a"));
  EXPECT_TRUE(set.begin()->isNull());  // null sorts first
  EXPECT_TRUE(emptyStringSet().empty());
}

TEST(StringTest, WildcardMatchTable) {
  // '*' stands for any run of characters, also an empty one, and the whole text must match. '?' is
  // an ordinary character, so "a?c" does not match "abc".
  struct Case {
    const char* pattern;
    const char* text;
    bool caseSensitive;
    bool match;
  } cases[] = {
      {"x*z", "xyz", true, true},
      {"x*z", "xz", true, true},
      {"x*z", "xy", true, false},
      {"A*", "abc", true, false},
      {"A*", "abc", false, true},
      {"*", "", true, true},
      {"", "", true, true},
      {"", "a", true, false},
      {"a**", "a", true, true},
      {"*b*b", "abcbxb", true, true},
      {"*.log", "x.log.1", true, false},
      {"a?c", "abc", true, false},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, false},
  };
  // In the last row the text has no 'b', so a matcher that tried every way to divide the text
  // among the stars would need a huge number of steps before it failed.
  for (const Case& c : cases)
    EXPECT_EQ(wildcardMatch(c.pattern, c.text, c.caseSensitive), c.match)
        << c.pattern << " / " << c.text;
}

TEST(StringTest, BytesHelpers) {
  unsigned char a[] = {1, 2, 3, 4};
  unsigned char b[] = {1, 2, 3, 5};
  // The arrays differ only in the fourth byte, so the first three compare equal.
  EXPECT_TRUE(constantTimeEqual(a, b, 3));
  EXPECT_FALSE(constantTimeEqual(a, b, 4));
  EXPECT_TRUE(constantTimeEqual(a, b, 0));
  copyBytes(b, a, 4);
  EXPECT_EQ(std::memcmp(a, b, 4), 0);
  secureZero(b, 4);
  EXPECT_EQ(b[0] | b[1] | b[2] | b[3], 0);
}

TEST(StringTest, BufAppendCutsOnUtf8Boundary) {
  // size counts the NUL, and a negative len means up to the NUL. "ab" plus a three-byte euro sign
  // needs 2 + 3 + 1 = 6 bytes; with 5 the whole sign is dropped, not cut in the middle.
  struct Case {
    int size;
    const char* start;
    const char* text;
    int len;
    const char* out;
  } cases[] = {
      {5, "", "ab\xE2\x82\xAC", -1, "ab"},
      {6, "", "ab\xE2\x82\xAC", -1, "ab\xE2\x82\xAC"},
      {4, "", "abcdef", -1, "abc"},
      {8, "xy", "abcdef", 3, "xyabc"},
      {4, "abc", "d", -1, "abc"},
      {4, "a", "\xC3\xA9\xC3\xA9", -1, "a\xC3\xA9"},
      {6, "", "\xF0\x9F\x98\x80x", -1, "\xF0\x9F\x98\x80x"},
      {5, "", "\xF0\x9F\x98\x80x", -1, "\xF0\x9F\x98\x80"},
      {4, "", "\xF0\x9F\x98\x80", -1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.size);
    std::strcpy(buf.data(), c.start);
    bufAppend(buf.data(), c.size, c.text, c.len);
    EXPECT_STREQ(buf.data(), c.out) << c.size << " " << c.text;
    buf.assign(c.size, '\0');
    std::strcpy(buf.data(), c.start);
    // The formatted append must cut at the same place. A precision of 100 is longer than any text
    // in the table, so it stands for "all of it".
    bufAppendf(buf.data(), c.size, "%.*s", c.len < 0 ? 100 : c.len, c.text);
    EXPECT_STREQ(buf.data(), c.out) << "formatted " << c.size << " " << c.text;
  }
}

TEST(StringTest, BufAppendfFixedArrays) {
  char small[16] = "";
  // The size comes from the array type: 16 bytes keep 15 of the 30 characters and the NUL.
  EXPECT_STREQ(bufAppendf(small, "%s", "012345678901234567890123456789"), "012345678901234");
  char type[64] = "System-";
  EXPECT_STREQ(bufAppendf(type, "%d", 4), "System-4");
}

TEST(StringTest, BufAppendCharFitsWholeCharacters) {
  char buf[8] = "ab";
  bufAppendChar(buf, sizeof(buf), 0x20AC, 3);  // room for 5 bytes: one euro sign
  EXPECT_STREQ(buf, "ab\xE2\x82\xAC");
  // Five of the eight bytes are used and one is kept for the NUL, so only two of the five 'x' fit.
  bufAppendChar(buf, sizeof(buf), 'x', 5);
  EXPECT_STREQ(buf,
               "ab\xE2\x82\xAC"
               "xx");
  bufAppendChar(buf, sizeof(buf), 'y', 1);
  EXPECT_STREQ(buf,
               "ab\xE2\x82\xAC"
               "xx");
  // One past the last Unicode code point, 0x10FFFF. It is rejected even though the full buffer
  // could take nothing anyway.
  EXPECT_THROW(bufAppendChar(buf, sizeof(buf), 0x110000, 1), Exception);
}

TEST(StringTest, ExpandEnvVarsTable) {
  ::setenv("KQ_H1_VAR", "env", 1);
  ::unsetenv("NOPE");
  StringMap vars;
  // The result must be "/h" whatever HOME the environment holds.
  vars[String("HOME")] = String("/h");
  // "$$" gives one dollar sign, and a '$' with no name after it vanishes. A plain name ends at
  // characters such as '-', '/' or '.', and an unclosed brace takes the rest of the text. With
  // useEnv off, a variable that is set still counts as missing: it becomes empty or throws.
  struct Case {
    const char* text;
    bool useMap, throwIfMissing, useEnv;
    const char* out;  // null: throws
  } cases[] = {
      {"a$$b", true, true, true, "a$b"},
      {"${HOME}/x", true, true, true, "/h/x"},
      {"$KQ_H1_VAR/x", false, true, true, "env/x"},
      {"$ x", true, true, true, " x"},
      {"x$", true, true, true, "x"},
      {"${}", true, true, true, "$"},
      {"${KQ_H1_VAR", false, true, true, "env"},
      {"$KQ_H1_VAR-$HOME.", true, true, true, "env-/h."},
      {"$NOPE", true, false, true, ""},
      {"$NOPE", true, true, true, nullptr},
      {"$KQ_H1_VAR", true, false, false, ""},
      {"$KQ_H1_VAR", true, true, false, nullptr},
      {"no refs", false, true, false, "no refs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The old content shows that the output is replaced, not appended to.
    DString out("stale");
    if (c.out) {
      expandEnvVars(out, c.text, c.useMap ? &vars : nullptr, c.throwIfMissing, c.useEnv);
      EXPECT_STREQ(out.c_str(), c.out);
    } else {
      try {
        expandEnvVars(out, c.text, c.useMap ? &vars : nullptr, c.throwIfMissing, c.useEnv);
        // Unlike FAIL, this does not leave the test, so the other rows and the final cleanup still
        // run.
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.str(), strstr(c.text, "NOPE") ? "unknown environment variable: NOPE"
                                                     : "unknown environment variable: KQ_H1_VAR");
        EXPECT_STREQ(e.type(), "");
      }
    }
  }
  ::unsetenv("KQ_H1_VAR");
}

}  // namespace
}  // namespace plat
