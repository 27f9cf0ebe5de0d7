/*
 * Checks lookups, edits and text helpers on small element trees. Trees are parsed or built up,
 * changed through element handles and then written out as text, so one string comparison covers
 * names, attributes and the sequence of the content. Handles share their record, which lets a test
 * change the tree through one and look at it through another. Null handles and null texts are
 * passed in as well.
 */
#include <string>

#include <gtest/gtest.h>

#include "kqcore/base/xml/Parser.h"
#include "kqcore/base/xml/TextUtil.h"

namespace xml {
namespace {

// A null text becomes "(null)", so a comparison fails with a readable value; std::string must not
// be built from a null pointer. The text is freed once the copy is made.
std::string plain(const Element& e) {
  char* t = e.toText(false);
  std::string s = t ? t : "(null)";
  freeText(t);
  return s;
}

TEST(XmlLookupTest, ByIndexNameAndAttribute) {
  Element r = Element::parse(
      "<r a='1' b='2'><x id='p'/>text<y k/><X id='Q' n='1'/><![CDATA[raw]]><x id='r'/></r>");
  ASSERT_FALSE(r.isNull());
  // Items are numbered with the attributes first, then the content in its order: a and b are 0 and
  // 1, x is 2, the text 3, y 4, X 5, the raw section 6 and the last x 7. Index 8 is therefore the
  // first one past the end.
  EXPECT_EQ(r.itemCount(), 2 + 4 + 1 + 1);
  EXPECT_STREQ(r.attributeNameAt(1), "b");
  EXPECT_STREQ(r.attributeValueAt(0), "1");
  EXPECT_EQ(r.attributeNameAt(2), nullptr);

  struct Kind {
    int index;
    int kind;
  } kinds[] = {{0, Item::kAttribute}, {1, Item::kAttribute}, {2, Item::kChild},
               {3, Item::kText},      {4, Item::kChild},     {6, Item::kRawSection},
               {8, Item::kNothing},   {-1, Item::kNothing}};
  for (const Kind& k : kinds) EXPECT_EQ(r.itemAt(k.index).kind, k.kind) << k.index;
  EXPECT_STREQ(r.itemAt(3).text, "text");
  EXPECT_STREQ(r.itemAt(6).rawSection->value, "raw");
  EXPECT_STREQ(r.itemAt(4).child.name(), "y");

  // Names match without regard to case, so x, X and x are numbers 0 to 2; -1 asks for the last.
  EXPECT_STREQ(r.nthChild("x", 1).attribute("id"), "Q");
  EXPECT_STREQ(r.nthChild("x", -1).attribute("id"), "r");
  EXPECT_TRUE(r.nthChild("x", 3).isNull());
  EXPECT_STREQ(r.nthAttribute("B", 0), "2");
  EXPECT_EQ(r.nthAttribute("b", 1), nullptr);
  EXPECT_TRUE(r.hasAttribute("A"));
  EXPECT_FALSE(r.hasAttribute("c"));

  int pos = 0;
  EXPECT_STREQ(r.findChildWithAttribute("x", "ID", "q", &pos).attribute("id"), "Q");
  // pos serves as a cursor: the match is child 2, so 3 is stored and the next search starts behind
  // it. That one finds child 3, and the third search finds none.
  EXPECT_EQ(pos, 3);
  EXPECT_STREQ(r.findChildWithAttribute("x", "id", nullptr, &pos).attribute("id"), "r");
  EXPECT_TRUE(r.findChildWithAttribute("x", "id", nullptr, &pos).isNull());
  // An attribute without a value never matches a given value.
  EXPECT_FALSE(r.findChildWithAttribute("y", "k", nullptr).isNull());
  EXPECT_TRUE(r.findChildWithAttribute("y", "k", "").isNull());

  // These positions leave the attributes out: x 0, text 1, y 2, X 3, raw section 4, x 5. A child
  // index past the end gives the position of the last child.
  EXPECT_EQ(r.positionOfChild(1), 2);
  EXPECT_EQ(r.positionOfChild(99), 5);
  EXPECT_EQ(r.positionOfText(0), 1);
  EXPECT_EQ(r.positionOfText(r.textAt(0)), 1);
  EXPECT_EQ(r.positionOfText("text"), -1);  // another address
  EXPECT_EQ(r.positionOfRawSection(nullptr), 4);
  EXPECT_EQ(r.positionOfRawSection(*r.rawSectionAt(0)), 4);
  EXPECT_EQ(r.positionOfChild(r.childAt(2)), 3);
  EXPECT_EQ(r.positionOfChild(Element::parse("<x/>")), -1);
  EXPECT_EQ(r.positionOfNamedChild("X", 2), 5);
  // A null name accepts any child, and 10 falls back to the last one.
  EXPECT_EQ(r.positionOfNamedChild(nullptr, 10), 5);
  EXPECT_EQ(r.positionOfNamedChild("y", 1), -1);

  Element none;
  EXPECT_EQ(none.itemCount(), 0);
  EXPECT_EQ(none.itemAt(0).kind, Item::kNothing);
  EXPECT_TRUE(none.nthChild("x", -1).isNull());
  EXPECT_EQ(none.positionOfText(0), -1);
  EXPECT_TRUE(none.childByPath("a/b", true).isNull());
  EXPECT_TRUE(Element::empty().isNull());
}

TEST(XmlLookupTest, ChildByPath) {
  Element top = Element::createTop("top");
  // Without the create flag a missing path gives a null handle and adds nothing to the tree.
  EXPECT_TRUE(top.childByPath("a/b").isNull());
  EXPECT_EQ(top.childCount(), 0);
  Element b = top.childByPath("a/b", true);
  EXPECT_STREQ(b.name(), "b");
  EXPECT_EQ(plain(top), "<top><a><b/></a></top>");
  // Empty steps from doubled or trailing separators are skipped. Comparing records shows that the
  // existing element is found, not a new one.
  EXPECT_EQ(top.childByPath("A//B/", false).record(), b.record());
  EXPECT_EQ(top.childByPath("a.b", false, '.').record(), b.record());
  EXPECT_EQ(top.childByPath(nullptr).record(), top.record());
  EXPECT_EQ(top.childByPath("").record(), top.record());
}

TEST(XmlEditTest, AddAtOrderPositions) {
  Element e = Element::createTop("e");
  e.addText("t1");
  e.addChild("c1");
  e.addRawSection("r1");
  // Before the child: takes child index 0, the old child moves to 1.
  e.addChild("c0", false, 1);
  e.addText("t0", 0);
  e.addChild("d", true, 99);
  // The sequence grows from t1 c1 r1 to t1 c0 c1 r1, then t0 t1 c0 c1 r1; 99 is out of range, so
  // the declaration is appended.
  EXPECT_EQ(plain(e), "<e>t0t1<c0/><c1/><![CDATA[r1]]><?d?></e>");
  EXPECT_STREQ(e.childAt(0).name(), "c0");
  EXPECT_STREQ(e.textAt(0), "t0");
  EXPECT_STREQ(e.childAt(0).parent().name(), "e");

  // The owning forms take the texts over.
  plat::String name("own");
  const char* raw = name.get();
  // The same address as before proves that the text was moved, not copied.
  EXPECT_EQ(e.addChild(std::move(name)).name(), raw);
  EXPECT_TRUE(name.isNull());
  EXPECT_EQ(e.addAttribute(nullptr, "v"), nullptr);
  EXPECT_EQ(e.addText(nullptr), nullptr);
  EXPECT_TRUE(Element().addChild("x").isNull());
}

TEST(XmlEditTest, UpdateAndRemove) {
  Element e = Element::parse("<e a='1' B='2'>x<!--c-->y<k/>z<![CDATA[d]]></e>");
  // The comment is dropped and the text around it becomes one item, so xy is text 0 and z is text
  // 1.
  ASSERT_EQ(plain(e), "<e a=\"1\" B=\"2\">xy<k/>z<![CDATA[d]]></e>");

  e.updateAttribute("10", nullptr, 0);
  e.updateAttribute("20", "b2", "b");
  // No attribute c exists, so one is added under the old name.
  e.updateAttribute("30", nullptr, "c");
  e.updateAttribute("40", nullptr, 7);  // no name: nothing added
  // With no old attribute given, a copy of a is appended, which leaves two of that name.
  e.updateAttribute(*e.attributeAt(0), nullptr);
  EXPECT_EQ(plain(e), "<e a=\"10\" b2=\"20\" c=\"30\" a=\"10\">xy<k/>z<![CDATA[d]]></e>");
  e.removeAttribute(3);
  e.removeAttribute("B2");
  e.removeAttribute(*e.attributeAt(0));
  EXPECT_EQ(e.attributeCount(), 1);
  EXPECT_STREQ(e.attributeNameAt(0), "c");

  e.updateText("X", 0);
  e.updateText("Z", e.textAt(1));
  // The literal's address is not in the tree, so nothing matches and W is appended; "nope" adds E
  // the same way.
  e.updateText("W", "not in the tree");
  e.updateRawSection("D", 0);
  e.updateRawSection("E", "nope");
  EXPECT_EQ(plain(e), "<e c=\"30\">X<k/>Z<![CDATA[D]]>W<![CDATA[E]]></e>");

  e.removeText(e.textAt(0));
  // Null removes the first section, D; E is then the first and goes next.
  e.removeRawSection(nullptr);
  e.removeRawSection(*e.rawSectionAt(0));
  EXPECT_EQ(plain(e), "<e c=\"30\"><k/>ZW</e>");
  EXPECT_EQ(e.positionOfText(1), 2);
}

TEST(XmlEditTest, MoveChild) {
  Element r = Element::parse("<r><a/><b/><c/></r>");
  Element a = r.childAt(0);
  // To its own place: nothing changes.
  r.moveChild(a, 0);
  EXPECT_EQ(plain(r), "<r><a/><b/><c/></r>");
  r.moveChild(r.childAt(1), 1);
  EXPECT_EQ(plain(r), "<r><a/><b/><c/></r>");
  // Forward: before c.
  r.moveChild(a, 2);
  EXPECT_EQ(plain(r), "<r><b/><a/><c/></r>");
  r.moveChild(r.childAt(2), 0);
  EXPECT_EQ(plain(r), "<r><c/><b/><a/></r>");
  r.moveChild(r.childAt(0), -1);
  EXPECT_EQ(plain(r), "<r><b/><a/><c/></r>");

  // From another parent, into a nested element.
  Element other = Element::parse("<o><p/><q/></o>");
  Element inner = r.childAt(0);
  inner.moveChild(other.childAt(1));
  EXPECT_EQ(plain(other), "<o><p/></o>");
  EXPECT_EQ(plain(r), "<r><b><q/></b><a/><c/></r>");
  EXPECT_EQ(inner.childAt(0).parent().record(), inner.record());

  // A nameless record hands over its children in order.
  Element doc = Element::parse("<m/><n/>");
  // Two top elements come back under a record without a name.
  ASSERT_EQ(doc.name(), nullptr);
  EXPECT_STREQ(r.moveChild(doc, 1).name(), "n");
  EXPECT_EQ(plain(r), "<r><b><q/></b><m/><n/><a/><c/></r>");
  EXPECT_EQ(doc.childCount(), 0);

  // Into itself or a descendant is refused.
  EXPECT_TRUE(inner.moveChild(r).isNull());
  EXPECT_TRUE(r.moveChild(r).isNull());
  EXPECT_EQ(plain(r), "<r><b><q/></b><m/><n/><a/><c/></r>");
}

TEST(XmlEditTest, RemoveSubtreeAndDeepCopy) {
  Element r = Element::parse("<r><a x='1'>t<b/></a><c/></r>");
  Element copy = r.deepCopy();
  Element a = r.childAt(0);
  Element b = a.childAt(0);
  // A second handle to the same record shows what other holders see after the removal.
  Element alias = a;
  a.removeSubtree();
  EXPECT_EQ(plain(r), "<r><c/></r>");
  EXPECT_EQ(alias.name(), nullptr);
  EXPECT_EQ(alias.itemCount(), 0);
  EXPECT_TRUE(alias.parent().isNull());
  // A child still held elsewhere survives on its own.
  EXPECT_STREQ(b.name(), "b");
  EXPECT_TRUE(b.parent().isNull());

  EXPECT_EQ(plain(copy), "<r><a x=\"1\">t<b/></a><c/></r>");
  EXPECT_TRUE(copy.parent().isNull());
  EXPECT_EQ(copy.childAt(0).childAt(0).parent().record(), copy.childAt(0).record());
  copy.childAt(0).setName("z");
  EXPECT_EQ(plain(r), "<r><c/></r>");
  EXPECT_EQ(plain(copy), "<r><z x=\"1\">t<b/></z><c/></r>");
}

TEST(XmlTextUtilTest, Conversions) {
  EXPECT_EQ(toInt("42x", 7), 42);
  EXPECT_EQ(toInt("", 7), 7);
  EXPECT_EQ(toLong(nullptr, -1L), -1L);
  EXPECT_DOUBLE_EQ(toReal("2.5", 0), 2.5);
  EXPECT_DOUBLE_EQ(toReal(nullptr, 1.5), 1.5);
  EXPECT_STREQ(textOr(nullptr, "d"), "d");
  EXPECT_EQ(firstCharOr("", 'z'), 'z');
  EXPECT_EQ(firstCharOr("abc", 'z'), 'a');
  EXPECT_STREQ(copyText("abcdef", 3), "abc");
  EXPECT_TRUE(copyText(nullptr).isNull());
  // The < grows to 4 characters, the & to 5 and each quote to 6, which makes 26 in all.
  EXPECT_EQ(escapedLength("a<b & \"q\""), 1 + 4 + 1 + 1 + 5 + 1 + 6 + 1 + 6);
  struct Match {
    const char* name;
    const char* text;
    int expected;
  } matches[] = {{"config", "CONFIG>", 0}, {"a", "a b", 0}, {"a", "a/", 0},
                 {"a", "ab>", 1},          {"a", "a", 1},   {nullptr, "a>", 1},
                 {"abc", "ab>", 1}};
  // 0 means a match: the name must be followed by >, a space or a slash, so "a" at the very end of
  // the text fails, as does a null name.
  for (const Match& m : matches) EXPECT_EQ(nameMatches(m.name, m.text), m.expected) << m.text;
}

}  // namespace
}  // namespace xml
