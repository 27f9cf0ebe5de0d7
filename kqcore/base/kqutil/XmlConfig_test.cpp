/*
 * Checks XmlConfig::write and XmlConfig::read on small groups built inside the tests. The tests
 * compare a written document character by character, send a group through write, read and write
 * again, look for a masked secret, record what a filter is told, and feed in malformed documents.
 * Parameters built here register themselves through the group pointer they are given and are
 * locals declared after their group, so they are destroyed before it.
 */
#include "kqcore/base/kqutil/XmlConfig.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace kqutil {
namespace {

// Null ends the list, so no count is passed along. The positions are the numbers behind the
// options: two entries give min 0 and max 1 in the document.
const char* const kLevels[] = {"Low", "High", nullptr};

// The parameters are created as Shared, Port, level but expected as level, Port, Shared. Plain
// byte order would put the lower-case "level" last, so this also proves that sorting ignores case.
TEST(XmlConfig, WritesTheDocumentLayout) {
  plat::Configuration g("Xml");
  plat::BoolParameter shared("Shared", "Share \"it\" & <more>", false, false, &g);
  // The flags are given as noPolicy, advPolicy and expected the other way round: the document does
  // not repeat the order of the constructor's text.
  plat::IntParameter port("Port", plat::LocDesc("kqutil_test_port"), 5900, true, &g, 1, 65535,
                          "noPolicy,advPolicy");
  plat::EnumParameter level("level", "Lvl", "High", kLevels, false, &g);
  // The default stays stored at priority 0 beside this one, which is why two value children are
  // expected for Shared.
  shared.setParam("1", 10);

  std::string doc = XmlConfig::write(g, false, true, nullptr).c_str();
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\"?>\n"
            "<config>\n"
            "<enum   name=\"level\"\n"
            "        description=\"Lvl\"\n"
            "        advanced=\"false\"\n"
            "        min=\"0\"\n"
            "        max=\"1\">\n"
            "    <value data=\"High\" priority=\"0\"/>\n"
            "    <opt data=\"Low\"/>\n"
            "    <opt data=\"High\"/>\n"
            "</enum>\n"
            "<int    name=\"Port\"\n"
            "        locDesc=\"kqutil_test_port\"\n"
            "        advanced=\"true\"\n"
            "        flags=\"advPolicy,noPolicy\"\n"
            "        min=\"1\"\n"
            "        max=\"65535\">\n"
            "    <value data=\"5900\" priority=\"0\"/>\n"
            "</int>\n"
            "<bool   name=\"Shared\"\n"
            "        description=\"Share &quot;it&quot; &amp; &lt;more&gt;\"\n"
            "        advanced=\"false\">\n"
            "    <value data=\"0\" priority=\"0\"/>\n"
            "    <value data=\"1\" priority=\"10\"/>\n"
            "</bool>\n"
            "</config>\n");
}

// Covers the six types in one group tree. Two of the parameters sit in a child group, while the
// copy holds them directly; the two documents can still be equal because the layout does not show
// which group a parameter came from.
TEST(XmlConfig, RoundTripsEveryType) {
  plat::Configuration g("Src");
  plat::Configuration child("SrcChild");
  g.setChild(&child, true);
  plat::BoolParameter b("Bool", "a bool", true, false, &g);
  plat::IntParameter i("Int", "an int", -5, false, &g, -10, 10);
  // A line break and a two-byte character in the default must come back unchanged, or the two
  // documents compared below would differ.
  plat::StringParameter s("String", "a string", "line1\nline2 \xc3\xa9", false, &child, "secret");
  plat::EnumParameter e("Enum", plat::LocDesc("kqutil_test_enum"), "Low", kLevels, true, &g);
  // The first byte is zero, so the length 3 has to be passed separately; a string function would
  // see no data at all.
  const unsigned char bytes[3] = {0, 0x7f, 0xff};
  plat::BinaryParameter bin("Binary", "bytes", 3, bytes, false, &child);
  // The default and the value set below are the two ends of the 64-bit range, where a detour
  // through a narrower type or a sign error would show.
  plat::S64Parameter big("Big", "big", INT64_MIN, false, &g);
  plat::IntParameter hidden("_Hidden", "hidden", 1, false, &g);
  i.setParam("7", 10);
  i.setParam("-9", 40);
  e.setParam("high", 10);
  s.setParam("<x & y>", 41);
  bin.setParam("beef", 10);
  big.setValue(INT64_MAX, 10);

  plat::String doc = XmlConfig::write(g, true, true, nullptr);
  plat::Configuration copy("Copy");
  // This parameter is a local that merely registers in the group, so emptying the group may detach
  // it but must not delete it.
  plat::IntParameter stale("Stale", "gone after read", 0, false, &copy);
  XmlConfig::read(copy, doc, nullptr);
  EXPECT_EQ(copy.get("Stale"), nullptr);
  // Comparing the second document with the first covers types, texts, flags, limits, priorities
  // and values at once; the checks below look at the objects themselves.
  EXPECT_STREQ(XmlConfig::write(copy, true, true, nullptr).c_str(), doc.c_str());

  // The cast succeeds only if the element's name selected the matching parameter class.
  auto* ci = dynamic_cast<plat::IntParameter*>(copy.get("Int"));
  ASSERT_NE(ci, nullptr);
  // The values 7 at priority 10 and -9 at priority 40 are both stored; the highest priority
  // decides, hence -9 and 40.
  EXPECT_EQ(ci->getValue(), -9);
  EXPECT_EQ(ci->getPriority(), 40);
  EXPECT_EQ(ci->getMin(), -10);
  auto* ce = dynamic_cast<plat::EnumParameter*>(copy.get("Enum"));
  ASSERT_NE(ce, nullptr);
  EXPECT_STREQ(ce->getLocDesc(), "kqutil_test_enum");
  EXPECT_TRUE(ce->isAdvanced());
  // The value was set as "high" and comes back in the option's own spelling.
  EXPECT_STREQ(ce->getValueStr().c_str(), "High");
  // Being secret comes from the flags text, so this fails if reading drops the flags attribute.
  EXPECT_TRUE(copy.get("String")->isSecret());
  EXPECT_STREQ(copy.get("String")->getValueStr().c_str(), "<x & y>");
  EXPECT_STREQ(copy.get("Binary")->getValueStr().c_str(), "beef");
  EXPECT_STREQ(copy.get("Big")->getValueStr().c_str(), "int64:7fffffffffffffff");
  EXPECT_NE(copy.get("_Hidden"), nullptr);

  // Without locDesc the description text is written; hidden ones only when
  // asked, and then first.
  std::string plain = XmlConfig::write(g, false, false, nullptr).c_str();
  EXPECT_EQ(plain.find("_Hidden"), std::string::npos);
  EXPECT_EQ(plain.find("locDesc"), std::string::npos);
  std::string withHidden = doc.c_str();
  // With case ignored, "_" sorts before "b" but after "B", so this order holds only if names are
  // compared in lower case. If "_Hidden" were missing, find would give npos, the largest value,
  // and the check would fail.
  EXPECT_LT(withHidden.find("\"_Hidden\""), withHidden.find("\"Big\""));
}

TEST(XmlConfig, SecretsMaskedOnlyWhenAsked) {
  plat::Configuration g("Sec");
  plat::StringParameter pw("ProxyPassword", "pw", "hunter2", false, &g, "secret");
  // Without masking the real value must be in the document, since read() has nothing else to
  // restore it from.
  EXPECT_NE(std::strstr(XmlConfig::write(g, false, false, nullptr), "data=\"hunter2\""), nullptr);
  plat::String masked = XmlConfig::write(g, false, false, nullptr, true);
  EXPECT_EQ(std::strstr(masked, "hunter2"), nullptr);
  // Looking for the stars as well catches a writer that leaves the value out, which the check
  // above alone would accept.
  EXPECT_NE(std::strstr(masked, "data=\"***\""), nullptr);
}

// Notes every call as "name:type:advanced " in seen and accepts names starting with "Keep", so a
// single read shows both what the filter is told and what its answer causes.
class NamePrefixFilter : public XmlParamFilter {
 public:
  bool accept(const char* name, const char* type, bool advanced) override {
    seen += std::string(name) + ":" + type + ":" + (advanced ? "1" : "0") + " ";
    return std::strncmp(name, "Keep", 4) == 0;
  }
  std::string seen;
};

// Shows how lenient reading is: an upper-case element name, limits that are missing or no number,
// and a priority that is no number are all accepted.
TEST(XmlConfig, ReadDefaultsAndFilter) {
  const char* doc =
      "<?xml version=\"1.0\"?>\n<config>\n"
      "<INT name=\"KeepInt\" description=\"d\" min=\"abc\">"
      "<value data=\"4\" priority=\"0\"/><value data=\"5\" priority=\"x\"/></INT>\n"
      "<int name=\"KeepRange\" description=\"d\"><value data=\"0\" priority=\"0\"/></int>\n"
      "<bool name=\"Drop\" description=\"d\" advanced=\"TRUE\">"
      "<value data=\"1\" priority=\"10\"/></bool>\n"
      "</config>\n";
  plat::Configuration g("Read");
  NamePrefixFilter filter;
  XmlConfig::read(g, doc, &filter);
  // The calls follow document order, and the refused Drop is asked about too. The type arrives as
  // spelled in the document ("INT"), a missing advanced counts as false, and "TRUE" counts as
  // true.
  EXPECT_EQ(filter.seen, "KeepInt:INT:0 KeepRange:int:0 Drop:bool:1 ");
  EXPECT_EQ(g.get("Drop"), nullptr);
  auto* keep = dynamic_cast<plat::IntParameter*>(g.get("KeepInt"));
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->getMin(), 0);    // no number
  // The value 4 is stored at priority 0 first; 5 then lands on the same priority and replaces it.
  EXPECT_EQ(keep->getValue(), 5);  // a priority that is no number is 0
  EXPECT_EQ(keep->getPriority(), 0);
  auto* range = dynamic_cast<plat::IntParameter*>(g.get("KeepRange"));
  ASSERT_NE(range, nullptr);
  // A missing limit means the full int range, unlike the unreadable min of KeepInt above, which
  // becomes 0.
  EXPECT_EQ(range->getMin(), INT_MIN);
  EXPECT_EQ(range->getMax(), INT_MAX);
}

TEST(XmlConfig, MalformedDocumentsThrow) {
  // The first six documents are well-formed but lack a value, a name, a description, a known type,
  // a priority or the options of an enumeration. The last three fail earlier: a wrong end tag, a
  // wrong root and an empty text.
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"<config><int name=\"A\" description=\"d\"/></config>", "Incompatible XML config"},
      {"<config><int description=\"d\"><value data=\"1\" priority=\"0\"/></int></config>",
       "Incompatible XML config"},
      {"<config><int name=\"A\"><value data=\"1\" priority=\"0\"/></int></config>",
       "Incompatible XML config"},
      {"<config><float name=\"A\" description=\"d\"><value data=\"1\" priority=\"0\"/>"
       "</float></config>",
       "Incompatible XML config"},
      {"<config><int name=\"A\" description=\"d\"><value data=\"1\"/></int></config>",
       "Incompatible XML config"},
      {"<config><enum name=\"A\" description=\"d\"><value data=\"x\" priority=\"0\"/>"
       "</enum></config>",
       "Incompatible XML config"},
      {"<config><int name=\"A\" description=\"d\"></bad></config>", "XML error "},
      {"<other/>", "XML error "},
      {"", "XML error "},
  };
  for (const Case& c : cases) {
    plat::Configuration g("Bad");
    try {
      XmlConfig::read(g, c.doc, nullptr);
      // Reached only when read() returned without throwing.
      ADD_FAILURE() << c.doc;
    } catch (const plat::Exception& e) {
      // Searching backwards from index 0 can match only at the start, so this is a prefix test;
      // the position that follows "XML error " is left open.
      EXPECT_EQ(std::string(e.str()).rfind(c.error, 0), 0u) << c.doc << " -> " << e.str();
    }
  }

  // The parameters made before the bad element stay.
  plat::Configuration g("Partial");
  // A is complete, while B has no value child and makes read() throw after A was created.
  EXPECT_THROW(XmlConfig::read(g,
                               "<config><bool name=\"A\" description=\"d\">"
                               "<value data=\"1\" priority=\"0\"/></bool>"
                               "<int name=\"B\" description=\"d\"/></config>",
                               nullptr),
               plat::Exception);
  ASSERT_NE(g.get("A"), nullptr);
  EXPECT_EQ(g.get("A")->getInt(), 1);
}

}  // namespace
}  // namespace kqutil
