/*
 * Checks splitting and quoting separately with fixed cases, then together by quoting whole vectors
 * and splitting the result. Cases are written in a letter code that one helper turns into real
 * quotes and backslashes. Another helper copies the split result into std::string values, so that
 * vectors can be compared directly.
 */
#include "kqcore/base/plat/CommandLine.h"

#include <string>

#include <gtest/gtest.h>

namespace plat {
namespace {

// Q stands for a double quote and B for a backslash, to keep the cases legible.
std::string qb(const char* s) {
  std::string out;
  for (; *s; s++) out += *s == 'Q' ? '"' : *s == 'B' ? '\\' : *s;
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<String> args;
  splitCommandLine(args, text.c_str());
  std::vector<std::string> out;
  for (const String& a : args) out.push_back(a.get());
  return out;
}

using CommandLineArgs = std::vector<std::string>;

TEST(CommandLineTest, Split) {
  // In BBBQ the first two backslashes give one and the third makes the quote literal, so the
  // argument is BQ.
  struct Case {
    const char* text;
    CommandLineArgs args;
  } cases[] = {
      {"aQb cQd", {"ab cd"}},
      {"a Qb cQ d", {"a", "b c", "d"}},
      {"aQQb", {"ab"}},
      {"QQ", {""}},
      {"a QQ b", {"a", "", "b"}},
      {"   ", {}},
      {"", {}},
      {" \ta \t b\t", {"a", "b"}},
      {"aBBQb cQ", {"aBb c"}},
      {"aBQb", {"aQb"}},
      {"aBb", {"aBb"}},
      {"BBBBQx yQ", {"BBx y"}},
      {"BBBQ", {"BQ"}},
      {"Qa b", {"a b"}},  // unterminated quote runs to the end
      {"a\nb c", {"a\nb", "c"}},
  };
  for (const auto& c : cases) {
    CommandLineArgs expect;
    // Text and expectation go through the same conversion, while a failure prints the case in its
    // letter form.
    for (const auto& a : c.args) expect.push_back(qb(a.c_str()));
    EXPECT_EQ(split(qb(c.text)), expect) << c.text;
  }
  std::vector<String> args{String("keep")};
  splitCommandLine(args, "x");
  EXPECT_EQ(args.size(), 2u);  // appends
}

TEST(CommandLineTest, Quote) {
  // In aBBQ the two backslashes stand before a quote, so they become 2 * 2 + 1 = 5, followed by
  // the quote itself.
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"a b", "Qa bQ"},   {"aQb", "QaBQbQ"}, {"a bB", "Qa bBBQ"},   {"", "QQ"},
      {"abc", "abc"},     {"aBb", "aBb"},    {"aBBQ", "QaBBBBBQQ"}, {"a\tb", "Qa\tbQ"},
      {"a\nb", "Qa\nbQ"},
  };
  for (const auto& c : cases) {
    DString out;
    quoteArgument(out, qb(c.arg).c_str());
    EXPECT_EQ(std::string(out.c_str()), qb(c.quoted)) << c.arg;
  }
  // Starting with text in the buffer shows the separating space, and that an empty argument still
  // leaves a pair of quotes.
  DString out("prog");
  quoteArgument(out, "abc");
  quoteArgument(out, "");
  EXPECT_STREQ(out.c_str(), "prog abc \"\"");
}

TEST(CommandLineTest, QuoteThenSplitRoundTrips) {
  const CommandLineArgs vectors[] = {
      {"prog", "a b", "", "cQd", "eB", "fBB", "gBQh", "BBQ", " ", "\t", "x\ny", "BQB"},
      {""},
      {"", ""},
      {"BBBB", "Q", "QQ", "a  b"},
  };
  for (const auto& v : vectors) {
    CommandLineArgs args;
    DString text;
    for (const auto& a : v) {
      args.push_back(qb(a.c_str()));
      // The quoting adds the separators itself, so the text grows into one complete command line.
      quoteArgument(text, args.back().c_str());
    }
    EXPECT_EQ(split(text.c_str()), args) << text.c_str();
  }
}

}  // namespace
}  // namespace plat
