/*
 * Exercises the XML parser, element look-ups, ownership and the escaper through their public
 * calls. Most tests flatten a parsed tree into one line with dump and compare it with an expected
 * string, so structure, order and values are checked together. The table test feeds each row
 * through parseExact and also compares the status code and position. Later tests cover the depth
 * limit, search positions, reference counts and the buffer that the escaper keeps between calls.
 */
#include "kqcore/base/xml/Parser.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace xml {
namespace {

// The tree in one line: name[attr=value,attr]{child "text" <!--raw-->}.
std::string dump(const Element& e) {
  if (e.isNull()) return "(null)";
  const ElementRecord* r = e.record();
  // A null name belongs to the document node that holds the top-level nodes.
  std::string s = e.name() ? e.name() : "#doc";
  if (!r->attributes.empty()) {
    s += "[";
    for (size_t i = 0; i < r->attributes.size(); i++) {
      if (i) s += ",";
      s += r->attributes[i].name.c_str();
      // A missing value prints the bare name, which keeps y distinct from y with an empty value.
      if (!r->attributes[i].value.isNull()) s += std::string("=") + r->attributes[i].value.get();
    }
    s += "]";
  }
  if (!r->order.empty()) {
    s += "{";
    for (size_t i = 0; i < r->order.size(); i++) {
      if (i) s += " ";
      // An order entry packs the index above two bits of kind: 9 is index 2 with kind 1. The index
      // counts within the list of that kind, not within the whole content.
      size_t index = size_t(r->order[i] >> 2);
      switch (r->order[i] & 3) {
        case kOrderChild:
          s += dump(r->children[index]);
          break;
        case kOrderText:
          s += "\"" + std::string(r->texts[index].get()) + "\"";
          break;
        case kOrderRaw: {
          const RawSection& raw = r->rawSections[index];
          s += std::string(raw.open) + raw.value.get() + raw.close;
          break;
        }
        default:
          // An unknown kind shows up as a question mark, so the comparison fails instead of the
          // entry vanishing.
          s += "?";
      }
    }
    s += "}";
  }
  return s;
}

// Parses a copy in an exactly sized heap block, so that reading past the NUL
// is caught by the address sanitizer.
Element parseExact(const std::string& text, const char* root, ParseStatus* status) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  // The copy is freed on return, so a caller that dumps the result also relies on the tree not
  // pointing into the source text.
  return Element::parse(copy.get(), root, status);
}

// In these rows line and column are 0 after a clean parse and when the root is not found (code
// 11). Otherwise they count from 1 and lie just past the last character read: "<a><b></a>" has 10
// characters and reports column 11. Code 1 still comes with a usable tree, while code 2 comes with
// a bare document node.
TEST(XmlParserTest, TagSoupTable) {
  struct Case {
    const char* text;
    const char* root;
    int code;
    const char* tree;
    int line;
    int column;
  } cases[] = {
      // Declarations take the rest of the document; the root is found below.
      {"<?xml version=\"1.0\"?>\n<config><p n=\"1\"/></config>", "config", 0, "config{p[n=1]}", 0,
       0},
      {"<Config><x/></CONFIG>", "config", 0, "Config{x}", 0, 0},
      {"<?xml v=\"1\"?><?pi x?><a/>", nullptr, 0, "xml[v=1]{pi[x] a}", 0, 0},
      {"<?xml?><b/>", "config", 11, "(null)", 0, 0},
      // Unmatched and missing end tags.
      {"<a><b></a>", nullptr, 1, "a{b}", 1, 11},
      {"<a><b>", nullptr, 1, "a{b}", 1, 7},
      {"<a><ab></a>", nullptr, 1, "a{ab}", 1, 12},
      {"<a></b>", nullptr, 6, "(null)", 1, 8},
      {"</b>", nullptr, 2, "#doc", 1, 5},
      {"<a/></b><d/>", nullptr, 1, "a", 1, 9},
      // Tags and attributes.
      {"<a x=1 y>", nullptr, 1, "a[x=1,y]", 1, 10},
      {"<a =1>", nullptr, 8, "(null)", 1, 5},
      {"< a></a>", nullptr, 0, "a", 0, 0},
      {"<>", nullptr, 4, "(null)", 1, 3},
      {"</>", nullptr, 5, "(null)", 1, 4},
      {"<a t=\"x>y\" u='&quot;&apos;'/>", nullptr, 0, "a[t=x>y,u=\"']", 0, 0},
      {"<a t=\"x/>", nullptr, 0, "a[t=\"x]", 0, 0},
      // Entities; a text is decoded when the token after it is read.
      {"<a>1 &lt; 2</a>", nullptr, 0, "a{\"1 < 2\"}", 0, 0},
      {"<a>&AMP;</a>", nullptr, 0, "a{\"&\"}", 0, 0},
      {"<a>&foo;</a>", nullptr, 12, "(null)", 1, 11},
      {"<a>&amp</a>", nullptr, 12, "(null)", 1, 10},
      {"<a>&#256;</a>", nullptr, 13, "(null)", 1, 12},
      {"<a>&#12x;</a>", nullptr, 12, "(null)", 1, 12},
      {"<a>&#;</a>", nullptr, 12, "(null)", 1, 9},
      // A reference to NUL would cut the text.
      {"<a>&#0;x</a>", nullptr, 12, "(null)", 1, 11},
      // Character references give UTF-8, not a raw byte.
      {"<a v=\"&#x41;&#66;\">&#233;&#xE9;</a>", nullptr, 0, "a[v=AB]{\"\xC3\xA9\xC3\xA9\"}", 0, 0},
      // Raw sections.
      {"<a> x <!-- z --> y </a>", nullptr, 0, "a{\"xy\"}", 0, 0},
      {"<a>x<!-- z --></a>", nullptr, 0, "a{\"x\" <!-- z -->}", 0, 0},
      {"<a><![CDATA[<b>]]></a>", nullptr, 0, "a{<![CDATA[<b>]]>}", 0, 0},
      {"<a><!-- x</a>", nullptr, 7, "(null)", 1, 8},
      {"<a><!----></a>", nullptr, 0, "a", 0, 0},
      {"<a><PRE>x<y</PRE></a>", nullptr, 0, "a{<PRE>x<y</PRE>}", 0, 0},
      {"<!DOCTYPE html><a/>", nullptr, 0, "#doc{<!DOCTYPE html> a}", 0, 0},
      {"<!DOCTYPE x [<!ENTITY e \"v\">]><a/>", nullptr, 0,
       "#doc{<!DOCTYPE x [<!ENTITY e \"v\">]> a}", 0, 0},
      // Empty text.
      {"", nullptr, 2, "#doc", 1, 1},
      {"", "config", 11, "(null)", 0, 0},
      // Line and column count characters, not bytes.
      {"\n\n<ab =", nullptr, 8, "(null)", 3, 6},
      {"\n\n<\xC3\xA9"
       "b =",
       nullptr, 8, "(null)", 3, 6},
      // Truncated multi-byte characters never step over the NUL.
      {"<a>\xF0", nullptr, 1, "a{\"\xF0\"}", 1, 5},
      {"<a t=\"\xE0", nullptr, 8, "(null)", 1, 8},
  };
  for (const Case& c : cases) {
    // All rows share the checks below, so a failure has to print the text of its row.
    SCOPED_TRACE(c.text);
    ParseStatus st;
    Element e = parseExact(c.text, c.root, &st);
    EXPECT_EQ(st.code, c.code) << errorText(st.code);
    EXPECT_EQ(dump(e), c.tree);
    EXPECT_EQ(st.line, c.line);
    EXPECT_EQ(st.column, c.column);
  }
}

TEST(XmlParserTest, NullTextAndStatusOptional) {
  // Nonzero start values reveal a parse that returns without writing the status.
  ParseStatus st{5, 5, 5};
  EXPECT_TRUE(Element::parse(nullptr, nullptr, &st).isNull());
  EXPECT_EQ(st.code, kNoElements);
  EXPECT_EQ(st.line, 0);
  // The std::string makes this a comparison of contents; two char pointers would be compared by
  // address.
  EXPECT_EQ(Element::parse("<a/>").name(), std::string("a"));
}

TEST(XmlParserTest, NestingDepthIsLimited) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += "<e>";
    for (int i = 0; i < depth; i++) s += "</e>";
    return s;
  };
  ParseStatus st;
  Element e = Element::parse(nested(kMaxDepth).c_str(), nullptr, &st);
  EXPECT_EQ(st.code, kNoError);
  int depth = 0;
  // Follows the first child down until childAt gives a null element, counting the root as 1.
  for (Element c = e; !c.isNull(); c = c.childAt(0)) depth++;
  EXPECT_EQ(depth, kMaxDepth);

  // Far deeper than any stack would take without the limit.
  for (int d : {kMaxDepth + 1, 200000}) {
    e = Element::parse(nested(d).c_str(), nullptr, &st);
    EXPECT_TRUE(e.isNull());
    EXPECT_EQ(st.code, kNestingTooDeep);
    // The first kMaxDepth tags take 3 characters each, and the next is refused after its "<e".
    // With a limit of 2 that would be 6 + 2 characters read, hence column 9. Both depths report
    // the same column because parsing stops at the first tag too many.
    EXPECT_EQ(st.column, 3 * kMaxDepth + 3);
  }
  EXPECT_STREQ(errorText(kNestingTooDeep), "Error: Nesting too deep");
}

TEST(XmlParserTest, ErrorTexts) {
  EXPECT_STREQ(errorText(0), "No error");
  EXPECT_STREQ(errorText(1), "Warning: Unmatched end tag");
  EXPECT_STREQ(errorText(13),
               "Error: Character code above 255 is forbidden in MultiByte char mode.");
  EXPECT_STREQ(errorText(20), "Error: Base64 decode output buffer is too small");
  EXPECT_STREQ(errorText(-1), "Unknown");
  EXPECT_STREQ(errorText(22), "Unknown");
}

TEST(XmlParserTest, LookUps) {
  Element e = Element::parse("<r a=1 B=2 a b=3><x i='0'/><y/><X i='2'/>t</r>");
  // The positions checked below depend on exactly this tree, so the test stops here if it differs.
  ASSERT_EQ(dump(e), "r[a=1,B=2,a,b=3]{x[i=0] y X[i=2] \"t\"}");
  EXPECT_EQ(e.childCount(), 3);
  EXPECT_EQ(e.countChildren("x"), 2);
  EXPECT_TRUE(e.childAt(3).isNull());
  EXPECT_TRUE(e.childAt(-1).isNull());

  int pos = 0;
  // The position is both input and output: the search starts at it and leaves it one past the
  // match. The first x is child 0, giving 1; the next search skips y, finds X at 2 and gives 3.
  EXPECT_STREQ(e.findChild("x", &pos).attribute("i"), "0");
  EXPECT_EQ(pos, 1);
  EXPECT_STREQ(e.findChild("x", &pos).attribute("i"), "2");
  EXPECT_EQ(pos, 3);
  EXPECT_TRUE(e.findChild("x", &pos).isNull());

  pos = 0;
  // Attribute positions work the same way and count all attributes: B sits at index 1, so the
  // search leaves 2.
  EXPECT_STREQ(e.attribute("b", &pos), "2");
  EXPECT_EQ(pos, 2);
  // An attribute without a value is found but has no value.
  EXPECT_EQ(e.attribute("A", &pos), nullptr);
  EXPECT_EQ(pos, 3);
  EXPECT_STREQ(e.attribute("b", &pos), "3");
  EXPECT_STREQ(e.textAt(0), "t");
  EXPECT_EQ(e.textAt(1), nullptr);

  Element empty;
  EXPECT_EQ(empty.name(), nullptr);
  EXPECT_EQ(empty.countChildren("x"), 0);
  EXPECT_TRUE(empty.findChild("x").isNull());
  EXPECT_EQ(empty.attribute("a"), nullptr);
}

TEST(XmlParserTest, ChildOutlivesParent) {
  Element child;
  {
    Element root = Element::parse("<r><c><g/></c><d/></r>");
    child = root.childAt(0);
    // One reference is held by the parent's child list, the other by the local handle.
    EXPECT_EQ(child.record()->refCount, 2);
    EXPECT_STREQ(child.parent().name(), "r");
  }
  EXPECT_EQ(child.record()->refCount, 1);
  // The parent is destroyed with its last handle, and the surviving child must lose its link to
  // it, or parent() would reach freed memory. The grandchild stays, since the child still holds
  // it.
  EXPECT_TRUE(child.parent().isNull());
  EXPECT_EQ(dump(child), "c{g}");
  EXPECT_STREQ(child.childAt(0).parent().name(), "c");
}

TEST(XmlParserTest, DetachRenumbersOrder) {
  Element root = Element::parse("<r><a/>t<b/><c/></r>");
  Element b = root.childAt(1);
  b.record()->detach();
  EXPECT_TRUE(b.parent().isNull());
  EXPECT_EQ(b.record()->refCount, 1);
  // Removing b moves c from child index 1 + 1 to 1, so its order entry must change too; with the
  // old index, dump would read beyond the two remaining children. The text entry keeps its place
  // between them.
  EXPECT_EQ(dump(root), "r{a \"t\" c}");
}

TEST(XmlEscaperTest, EscapesAndReusesBuffer) {
  Escaper esc;
  EXPECT_STREQ(esc.escape("a<b & \"q\" 'x' >"), "a&lt;b &amp; &quot;q&quot; &apos;x&apos; &gt;");
  int size = esc.size();
  const char* buf = esc.escape("short");
  EXPECT_STREQ(buf, "short");
  // The size is that of the buffer, not of the last result, so a shorter text leaves it unchanged.
  EXPECT_EQ(esc.size(), size);
  EXPECT_STREQ(esc.escape(nullptr), "");
  // Invalid UTF-8 is repaired before escaping.
  EXPECT_STREQ(esc.escape("a\xFF<"), "a\xEF\xBF\xBD&lt;");
  esc.release();
  EXPECT_EQ(esc.size(), 0);
  EXPECT_STREQ(esc.escape(nullptr), "");
  // After a release even an empty result needs a new buffer, one byte for the NUL.
  EXPECT_EQ(esc.size(), 1);
}

}  // namespace
}  // namespace xml
