/*
 * Checks the line parser and the name lookup of PrinterIniFile. The parser tests feed text through
 * parseText, which runs it from memory into a Recorder and returns the reports as one string, so
 * order and content are compared together. The PrinterIniFile tests write real files into a
 * FileTestDir and read them back by path.
 */
#include "libs/print/IniParser.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "libs/print/PrinterIniFile.h"

namespace print {
namespace {

// Every report as one line: "[name]" or "name|value".
class Recorder : public IniParser::Callback {
 public:
  void section(const char* name) override { got += "[" + std::string(name) + "]\n"; }
  void nameValue(const char* name, const char* value) override {
    got += std::string(name) + "|" + value + "\n";
  }
  std::string got;
};

std::string parseText(const std::string& text) {
  rdr::MemInStream in(text.data(), int(text.size()));
  Recorder r;
  IniParser::parse(&r, &in);
  return r.got;
}

// The parser trims nothing: spaces stay in names and values, and a ";" after a space starts no
// comment. A CR goes even from the middle of a line, and a last line without a newline still
// counts.
TEST(IniParser, ReportsLinesAsTheyStand) {
  struct {
    const char* input;
    const char* expect;
  } cases[] = {
      {"", ""},
      {"; comment\n\n;x=y\n", ""},
      {"[Device]\nDeviceName=q1\n", "[Device]\nDeviceName|q1\n"},
      {"[Device]junk=1\n", "[Device]\n"},
      {"[]\n", "[]\n"},
      {"a=b=c\n", "a|b=c\n"},
      {" a = b \n", " a | b \n"},
      {"name=\n=value\n", "name|\n|value\n"},
      {"a=1\r\nb=2\r\n\r\n", "a|1\nb|2\n"},
      {"a=x\ry\n", "a|xy\n"},
      {"a=1\nb=2", "a|1\nb|2\n"},
      {" ;not=comment\n", " ;not|comment\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseText(c.input), c.expect) << c.input;
}

TEST(IniParser, MalformedLinesFail) {
  struct {
    std::string input;
    const char* error;
  } cases[] = {
      {"[Device\nDeviceName=q\n", "bad Section"},
      {"a=1\nno pair here\n", "bad Name/Value pair"},
      {"a=" + std::string(IniParser::kMaxLine, 'x') + "\n", "String exceeds maximum length"},
  };
  for (const auto& c : cases) {
    try {
      parseText(c.input);
      // Reached only when nothing was thrown; without it a line wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << "no failure for " << c.input.substr(0, 40);
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.error);
    }
  }
}

TEST(IniParser, TakesALineOfTheLimit) {
  // "a=" and 4094 letters make exactly 4096 bytes, so the CR and LF must not count towards the
  // limit.
  std::string value(IniParser::kMaxLine - 2, 'v');
  EXPECT_EQ(parseText("a=" + value + "\r\n"), "a|" + value + "\n");
}

// 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits; the int limit is expected instead.
// The base is fixed at 10, so "0x10" stops at the x and "010" is not octal.
TEST(IniParser, ToIntFollowsStrtolWithinTheIntRange) {
  struct {
    const char* text;
    int expect;
  } cases[] = {
      {"42", 42},
      {" -7", -7},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
      {"010", 10},
      {"2147483647", 2147483647},
      {"4294967297", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(IniParser::toInt(c.text), c.expect) << c.text;
}

TEST(PrinterIniFile, OneMapOverAllSections) {
  plat::FileTestDir dir;
  std::string path = dir.write("printer.ini",
                               "[TVQPrinterInfo]\r\n"
                               "Version=1.2\r\n"
                               "PrintFormats=ZRLE,PDF\r\n"
                               "\r\n"
                               "[Other]\r\n"
                               "PaperSize=9\r\n"
                               "MakeDefault=1\r\n"
                               "Version=1.3\r\n"
                               "Bad=x9\r\n");
  PrinterIniFile ini(path.c_str());
  // Sections do not separate names, so the later Version wins.
  EXPECT_EQ(ini.get("Version"), "1.3");
  EXPECT_EQ(ini.get("PrintFormats"), "ZRLE,PDF");
  EXPECT_EQ(ini.get("Missing"), std::nullopt);
  EXPECT_EQ(ini.get("version"), std::nullopt);
  EXPECT_EQ(ini.getInt("PaperSize", 1), 9);
  EXPECT_EQ(ini.getInt("MakeDefault", 0), 1);
  // A value that starts with no digits gives 0; the default is for absent names only.
  EXPECT_EQ(ini.getInt("Bad", 5), 0);
  EXPECT_EQ(ini.getInt("Missing", 5), 5);
}

TEST(PrinterIniFile, EmptyWithoutPathAndFailsOnBadFiles) {
  PrinterIniFile none;
  EXPECT_EQ(none.get("Version"), std::nullopt);
  EXPECT_EQ(none.getInt("PaperSize", 3), 3);

  plat::FileTestDir dir;
  std::string bad = dir.write("bad.ini", "Version=1.0\n[Broken\n");
  // The first pair is well formed, yet the unclosed section after it must fail the whole
  // construction.
  EXPECT_THROW(PrinterIniFile(bad.c_str()), plat::Exception);
  EXPECT_THROW(PrinterIniFile((dir / "missing.ini").c_str()), plat::Exception);
}

}  // namespace
}  // namespace print
