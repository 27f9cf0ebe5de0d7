/*
 * Checks the XML writer, the encoding guess and whole-file input and output by comparing exact
 * bytes. Most tests parse or build an Element tree, turn it into text or a file, and compare that
 * with a literal, sometimes parsing the result again. The parser settings are shared by the whole
 * program and steer parsing, formatting and file headers alike, so a setting changed in the middle
 * of a test governs every later line of it. The fixture puts the settings back around each test
 * and supplies the directory for the files.
 */
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/xml/Parser.h"
#include "kqcore/base/xml/Settings.h"
#include "kqcore/base/xml/TextUtil.h"

namespace xml {
namespace {

// Turns a tree into a string and checks the reported length on the way. `len` starts at -1 so that
// a toText that leaves it unset is noticed; a null text must report 0 and comes back as "(null)".
// The check does not return early, so the text is freed in either case.
std::string text(const Element& e, bool formatted) {
  int len = -1;
  char* t = e.toText(formatted, &len);
  std::string s = t ? std::string(t) : "(null)";
  EXPECT_EQ(len, t ? int(s.size()) : 0);
  freeText(t);
  return s;
}

// Every test starts and ends with the initial settings.
class XmlWriteTest : public ::testing::Test {
 protected:
  // In order: the encoding, wide text detection, trimming of texts, and merging of texts split by
  // a comment.
  void SetUp() override { setParserSettings(kEncodingUtf8, true, true, true); }
  void TearDown() override { setParserSettings(kEncodingUtf8, true, true, true); }
  plat::FileTestDir dir;
};

// The bytes C3 28 are not valid UTF-8, since C3 needs a continuation byte after it. With the
// declaration in use they contradict "utf-8" and give 0; with it ignored they count as single-byte
// text. A declaration without an equals sign is no declaration, so the content decides, and a
// UTF-8 mark outranks a declared gbk. Plain text of only 24 bytes gives 0.
TEST_F(XmlWriteTest, GuessEncoding) {
  struct Case {
    std::string bytes;
    bool useDeclaration;
    int expected;
  } cases[] = {
      {"<?xml version='1.0' encoding='SJIS'?>", true, kEncodingShiftJis},
      {"<?xml encoding = \" Shift-JIS\"?><a/>", true, kEncodingShiftJis},
      {"<?xml encoding=\"utf-8\"?><a>\xC3\x28</a>", true, 0},
      {"<?xml encoding=\"UTF8\"?><a>\xC3\xA9</a>", true, kEncodingUtf8},
      {"<?xml encoding=\"utf-8\"?><a>\xC3\x28</a>", false, kEncodingSingleByte},
      {"<?xml encoding='GB2312'?><a></a>xx", true, kEncodingGb2312},
      {"<?xml encoding='big5'?><a></a>xxxx", true, kEncodingBig5},
      {"<?xml encoding='gbk'?><a></a>xxxxx", true, kEncodingGbk},
      {"<?xml encoding='windows-1252'?><a/>", true, kEncodingSingleByte},
      {"<?xml encoding windows-1252?><a>\xC3\xA9</a>", true, kEncodingUtf8},
      {"<a>caf\xE9 au lait, pas cher</a>", true, kEncodingSingleByte},
      {"\xEF\xBB\xBF<?xml encoding='gbk'?><a/>", true, kEncodingUtf8},
      {std::string(24, 'a'), true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(guessEncoding(c.bytes.data(), int(c.bytes.size()), c.useDeclaration), c.expected)
        << c.bytes;
  // A character cut by the end of the bytes is not held against the text.
  std::string cut = std::string(30, 'a') + "\xE2\x82";
  // E2 opens a three-byte character and 82 is its second byte, so just the third is missing. At 32
  // bytes the text is long enough for a verdict.
  EXPECT_EQ(guessEncoding(cut.data(), int(cut.size()), false), kEncodingUtf8);
}

TEST_F(XmlWriteTest, Settings) {
  // True means that the encoding was refused. The encoding in force then stays, but the other
  // arguments still take effect, as the next checks show.
  EXPECT_TRUE(setParserSettings(7, false, false, false));
  EXPECT_EQ(parserSettings().encoding, kEncodingUtf8);
  EXPECT_FALSE(parserSettings().detectWideText);
  EXPECT_FALSE(parserSettings().trimTexts);
  EXPECT_FALSE(setParserSettings(kEncodingShiftJis, true, true, true));
  EXPECT_EQ(parserSettings().encoding, kEncodingShiftJis);
  EXPECT_STREQ(version(), "v2.43");
}

TEST_F(XmlWriteTest, FormattedAndPlainOutput) {
  Element a = Element::parse("<a x=\"1\"><b/></a>");
  EXPECT_EQ(text(a, true), "<a x=\"1\">\n\t<b/>\n</a>\n");
  EXPECT_EQ(text(a, false), "<a x=\"1\"><b/></a>");
  // An element whose content is a single text stays on one line. The parsed "<" is escaped again
  // on the way out.
  EXPECT_EQ(text(Element::parse("<a>1 &lt; 2</a>"), true), "<a>1 &lt; 2</a>\n");

  Element c = Element::createTop("c");
  // A null value writes the bare name, while an empty name adds no attribute at all.
  c.addAttribute("flag", nullptr);
  c.addAttribute("", "dropped");
  c.addAttribute("q", "\"it's\" & <more>");
  // With several items in one element each gets its own indented line, in the order they were
  // added across texts, sections and children.
  c.addText("one");
  c.addRawSection("<raw>");
  c.addChild("d").addText("two");
  c.addRawSection(" note ", kCommentOpen, kCommentClose);
  EXPECT_EQ(text(c, true),
            "<c flag q=\"&quot;it&apos;s&quot; &amp; &lt;more&gt;\">\n"
            "\tone\n"
            "\t<![CDATA[<raw>]]>\n"
            "\t<d>two</d>\n"
            "\t<!-- note -->\n"
            "</c>\n");

  // Formatting needs the trim-texts setting.
  setParserSettings(kEncodingUtf8, true, false, true);
  // The tree was parsed while trimming was on, so it is the setting at the time of writing that
  // counts.
  EXPECT_EQ(text(a, true), "<a x=\"1\"><b/></a>");
  EXPECT_EQ(text(Element(), true), "(null)");
}

TEST_F(XmlWriteTest, DeclarationsAndDocumentRecord) {
  // The header swallows the rest; its children stay at its own level.
  Element doc = Element::parse("<?xml version=\"1.0\"?><config><p v='1'/></config>");
  ASSERT_TRUE(doc.isDeclaration());
  // Values come back in double quotes whichever quotes the source used.
  EXPECT_EQ(text(doc, true), "<?xml version=\"1.0\"?>\n<config>\n\t<p v=\"1\"/>\n</config>\n");

  Element top = Element::parse("<!-- c --><a/><b/>");
  // Several items at the top without a declaration are held by a record that has no name and
  // writes no tag of its own.
  ASSERT_EQ(top.name(), nullptr);
  EXPECT_EQ(text(top, true), "\t<!-- c -->\n<a/>\n<b/>\n");
}

// The second text is compared with the first and not with the source, because writing already
// normalises spacing and quotes. What must hold is that writing, parsing and writing again changes
// nothing.
TEST_F(XmlWriteTest, RoundTrip) {
  const char* src =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<config a=\"x &amp; y\" b>\n"
      "  <item name='caf\xC3\xA9'>t\xC3\xA9xt &lt;1&gt;</item>\n"
      "  <!-- kept -->\n"
      "  <data><![CDATA[a < b]]>after</data>\n"
      "  <empty/>\n"
      "</config>\n";
  for (bool formatted : {true, false}) {
    ParseStatus st;
    Element first = Element::parse(src, nullptr, &st);
    ASSERT_EQ(st.code, 0);
    std::string once = text(first, formatted);
    Element second = Element::parse(once.c_str(), nullptr, &st);
    ASSERT_EQ(st.code, 0) << once;
    EXPECT_EQ(text(second, formatted), once);
    // The tree starts at the declaration, so config is looked up as its child.
    Element item = second.findChild("config").findChild("item");
    EXPECT_STREQ(item.attribute("name"), "caf\xC3\xA9");
    EXPECT_STREQ(item.textAt(0), "t\xC3\xA9xt <1>");
  }
}

TEST_F(XmlWriteTest, WriteFileHeaders) {
  Element a = Element::parse("<a><b>x</b></a>");
  std::string p = dir / "out.xml";
  ASSERT_EQ(a.writeFile(p.c_str()), kNoError);
  EXPECT_EQ(plat::FileTestDir::read(p),
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a>\n\t<b>x</b>\n</a>\n");
  ParseStatus st;
  // Naming the root returns the element a itself and not the declaration above it, so b is a
  // direct child. The read also has to get past the mark that writeFile put in front.
  Element back = Element::parseFile(p.c_str(), "a", &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_STREQ(back.findChild("b").textAt(0), "x");

  // Only UTF-8 output gets a mark. The encoding argument names a single-byte file, with ISO-8859-1
  // when it is null; under Shift-JIS it has no effect.
  setParserSettings(kEncodingSingleByte, true, true, true);
  ASSERT_EQ(a.writeFile(p.c_str(), nullptr, false), kNoError);
  EXPECT_EQ(plat::FileTestDir::read(p),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a><b>x</b></a>");
  ASSERT_EQ(a.writeFile(p.c_str(), "windows-1252", false), kNoError);
  EXPECT_EQ(plat::FileTestDir::read(p),
            "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<a><b>x</b></a>");
  setParserSettings(kEncodingShiftJis, true, true, true);
  ASSERT_EQ(a.writeFile(p.c_str(), "ignored", false), kNoError);
  EXPECT_EQ(plat::FileTestDir::read(p),
            "<?xml version=\"1.0\" encoding=\"SHIFT-JIS\"?>\n<a><b>x</b></a>");

  // A tree that starts with a declaration gets no second header.
  Element decl = Element::parse("<?xml version=\"1.0\"?><a/>");
  ASSERT_EQ(decl.writeFile(p.c_str(), nullptr, false), kNoError);
  EXPECT_EQ(plat::FileTestDir::read(p), "<?xml version=\"1.0\"?><a/>");

  // A null element has nothing to write and succeeds before any file is opened, so out.xml is not
  // truncated.
  EXPECT_EQ(Element().writeFile(p.c_str()), kNoError);
  EXPECT_EQ(a.writeFile((dir / "missing/out.xml").c_str()), kCannotOpenForWriting);
  // This Linux device opens normally and refuses the data. So short an output sits in the stdio
  // buffer until the close, so the case covers the check of fclose.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(a.writeFile("/dev/full"), kCannotWriteFile);
  }
}

TEST_F(XmlWriteTest, ParseFileFailuresAndMarks) {
  // Line and column start at 7 so that the zeros expected below prove a reset.
  ParseStatus st{0, 7, 7};
  EXPECT_TRUE(Element::parseFile(dir.write("empty.xml", "").c_str(), nullptr, &st).isNull());
  EXPECT_EQ(st.code, kNoXmlData);
  EXPECT_EQ(st.line, 0);
  EXPECT_EQ(st.column, 0);
  EXPECT_TRUE(Element::parseFile((dir / "none.xml").c_str(), nullptr, &st).isNull());
  EXPECT_EQ(st.code, kFileNotFound);
  // A directory can be opened for reading, so it takes the regular-file check to refuse it.
  EXPECT_TRUE(Element::parseFile(dir.path().c_str(), nullptr, &st).isNull());
  EXPECT_EQ(st.code, kFileNotFound);

  // The mark is followed by one-byte characters, so the name "a" appears only if the mark is
  // skipped and the rest is read as narrow text.
  std::string utf16 = dir.write("bom16.xml", "\xFF\xFE<a/>");
  std::string utf8 = dir.write("bom8.xml", "\xEF\xBB\xBF<a/>");
  EXPECT_STREQ(Element::parseFile(utf8.c_str(), nullptr, &st).name(), "a");
  EXPECT_EQ(st.code, 0);
  // The UTF-16 marks are skipped only when wide text is not detected.
  EXPECT_STRNE(Element::parseFile(utf16.c_str()).name(), "a");
  setParserSettings(kEncodingUtf8, false, true, true);
  EXPECT_STREQ(Element::parseFile(utf16.c_str()).name(), "a");

  // Errors report their position as parse does.
  Element::parseFile(dir.write("bad.xml", "<a>\n<b>&foo;</b></a>").c_str(), nullptr, &st);
  EXPECT_EQ(st.code, kUnknownCharEntity);
  EXPECT_EQ(st.line, 2);
}

TEST_F(XmlWriteTest, OpenFileOrExit) {
  std::string good =
      dir.write("good.xml", "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<config><p/></config>");
  EXPECT_STREQ(Element::openFileOrExit(good.c_str(), "config").name(), "config");
  // The encoding taken from the file's declaration stays in force after the call.
  EXPECT_EQ(parserSettings().encoding, kEncodingGbk);

  std::string path = good;
  // The death test matches what the child writes to stderr, while the message goes to stdout,
  // hence the dup2. The position is 0, 0 because a missing root has no place in the text.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Element::openFileOrExit(path.c_str(), "other");
      },
      ::testing::ExitedWithCode(255),
      "XML Parsing error inside file '.*good.xml'.\nError: First Tag not found\nAt line 0, column "
      "0.\nFirst Tag should be 'other'.");
  std::string bad = dir.write("bad.xml", "<a></b>");
  // The text has 7 characters, so column 8 is just past the wrong end tag. The closing $ makes
  // sure that no line about the first tag follows for other errors.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Element::openFileOrExit(bad.c_str());
      },
      ::testing::ExitedWithCode(255), "Error: Unmatched end tag\nAt line 1, column 8.\n$");
}

}  // namespace
}  // namespace xml
