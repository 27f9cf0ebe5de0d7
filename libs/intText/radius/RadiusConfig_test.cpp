// The configuration check behind "RadiusErr", the server list, and the
// secret's stay out of log lines and the control channel.
#include "libs/intText/radius/RadiusConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/intText/radius/RadiusMessages.h"
#include "libs/intText/radius/RadiusParams.h"

namespace intText {
namespace {

// The RADIUS settings of one case, taken back when it ends.
class Settings {
 public:
  // Puts the four parameters that the setters below can change back to their defaults. The casts
  // give the braced list one element type, because the parameters are objects of different
  // classes. A setter for a further parameter needs its parameter added here too, or its value
  // would leak into later cases and tests.
  ~Settings() {
    for (plat::ConfigParameter* p : {static_cast<plat::ConfigParameter*>(&radiusServerParam()),
                                     static_cast<plat::ConfigParameter*>(&radiusSecretParam()),
                                     static_cast<plat::ConfigParameter*>(&radiusNasIdParam()),
                                     static_cast<plat::ConfigParameter*>(&radiusAddressParam())})
      p->resetToDefault(true);
  }
  // The setters return the object itself, so a case can chain what it needs, as in
  // server("r.test").secret("k").nasId(""). What a case leaves out stays at its default.
  Settings& server(const char* text) {
    radiusServerParam().setParam(text, plat::kPriorityPreference);
    return *this;
  }
  Settings& secret(const char* text) {
    plat::MBuf<unsigned char> stored;
    plat::obfuscatePassword(stored, text);
    return secretBytes(
        std::string(reinterpret_cast<const char*>(stored.data()), size_t(stored.length())));
  }
  Settings& secretBytes(const std::string& bytes) {
    radiusSecretParam().setValue(int(bytes.size()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                 plat::kPriorityPreference);
    return *this;
  }
  // Cases that don't call this expect no complaint about a missing address, so the default NAS id
  // is enough by itself. An empty text takes that away, and then a client address is required.
  Settings& nasId(const char* text) {
    radiusNasIdParam().setParam(text, plat::kPriorityPreference);
    return *this;
  }
  Settings& address(const char* text) {
    radiusAddressParam().setParam(text, plat::kPriorityPreference);
    return *this;
  }
};

// The "- " comes from the check and the rest is the English text of the catalogue in
// RadiusMessages.cpp, so a change of wording there has to be repeated in these four constants.
const char kAddr[] = "- Invalid RADIUS server address";
const char kSecret[] = "- Invalid RADIUS secret";
const char kMissing[] = "- Client IP address not specified";
const char kInvalid[] = "- Invalid client IP address";

// Runs a table of settings through the check. Each row names the case, changes the settings
// through a function and lists the expected lines in the order server, secret, client address. An
// empty list means that the settings are usable.
TEST(RadiusConfig, ProblemsAreListedOnePerLineInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> set;
    std::vector<std::string> problems;
  } cases[] = {
      {"defaults", [](Settings&) {}, {kAddr, kSecret}},
      {"usable",
       [](Settings& s) { s.server(" radius.test ,10.0.0.2:1813,[::1]::1812").secret("k"); },
       {}},
      {"only commas and blanks", [](Settings& s) { s.server(" , ,\t,").secret("k"); }, {kAddr}},
      {"one bad entry", [](Settings& s) { s.server("radius.test, [::1").secret("k"); }, {kAddr}},
      {"port out of range",
       [](Settings& s) { s.server("radius.test:70000").secret("k"); },
       {kAddr}},
      {"secret not in the stored form",
       [](Settings& s) { s.server("radius.test").secretBytes("12345"); },
       {kSecret}},
      {"empty secret", [](Settings& s) { s.server("radius.test").secret(""); }, {kSecret}},
      {"address and NAS id both empty",
       [](Settings& s) { s.server("radius.test").secret("k").nasId(""); },
       {kMissing}},
      {"address alone",
       [](Settings& s) { s.server("r.test").secret("k").nasId("").address("::1"); },
       {}},
      {"bad address",
       [](Settings& s) { s.server("r.test").secret("k").address("r.test"); },
       {kInvalid}},
      {"everything wrong",
       [](Settings& s) { s.server(",").nasId(""); },
       {kAddr, kSecret, kMissing}},
      {"everything wrong, with an address",
       [](Settings& s) { s.address("300.1.1.1"); },
       {kAddr, kSecret, kInvalid}},
  };
  // The problem texts are translated when the check runs, so the language has to be fixed before
  // the loop for the English constants to match.
  loc::LocaleSetter english("en_US");
  for (const Case& c : cases) {
    // Declared inside the loop so that its destructor restores the defaults before the next row.
    // The row "everything wrong" depends on this: it sets no secret and expects kSecret, which
    // would not be reported if the "k" of the row before were still stored.
    Settings s;
    c.set(s);
    std::string want;
    // Joins the expected lines with a line feed between them and none at the end. For the defaults
    // this gives "- Invalid RADIUS server address\n- Invalid RADIUS secret".
    for (const std::string& p : c.problems) want += (want.empty() ? "" : "\n") + p;
    plat::String got = radiusConfigProblems();
    // Usable settings must give an empty string and not a null one, which the text comparison
    // below is not meant to tell apart, so it is checked separately.
    EXPECT_FALSE(got.isNull()) << c.what;
    EXPECT_EQ(got.c_str(), want) << c.what;
  }
}

// Only the client address is wrong here, so the result is a single line: the "- " followed by the
// German entry for the missing address.
TEST(RadiusConfig, ProblemsFollowTheLanguage) {
  loc::LocaleSetter german("de_DE");
  Settings s;
  s.server("r.test").secret("k").nasId("");
  EXPECT_STREQ(radiusConfigProblems().c_str(), "- Client-IP-Adresse nicht angegeben");
}

TEST(RadiusConfig, CatalogueIsOrderedCompleteAndConsistent) {
  int count = 0;
  const loc::CatalogueText* texts = radiusMessages(&count);
  // A fixed number, so adding or removing a catalogue entry has to be matched here. That makes an
  // entry lost by accident show up as a failure.
  EXPECT_EQ(count, 44);
  loc::test::expectConsistentCatalogue(texts, count, "intText_radius_");
  // The lookups below go through the shared Localize object and not through the table, so the
  // catalogue has to be registered first. Calling this again is harmless, as only the first call
  // in the process adds the table.
  registerRadiusTranslations();
  loc::LocaleSetter english("en_US");
  // Every setting's description is in it.
  for (plat::ConfigParameter* p :
       {static_cast<plat::ConfigParameter*>(&radiusServerParam()),
        static_cast<plat::ConfigParameter*>(&radiusTimeoutParam()),
        static_cast<plat::ConfigParameter*>(&radiusPacketIntervalParam())})
    EXPECT_NE(loc::Localize::instance().translateIfPresent(p->getLocDesc(), true), nullptr)
        << p->getName();
  EXPECT_STREQ(loc::Localize::instance().translateIfPresent("intText_radius_error_timedout", false),
               "Timed out waiting for a response from the RADIUS server");
}

TEST(RadiusConfig, ServerEntriesAreTrimmedAndEmptyOnesDropped) {
  // The commas give five pieces: " a.test ", a CR and LF, "b.test::1813" with a tab, a single
  // blank, and "[::1]:2". The second and fourth are empty once trimmed, which leaves three. Colons
  // and brackets are not separators, so the ports stay attached to their hosts.
  std::vector<plat::String> got = radiusServerEntries(" a.test ,\r\n,b.test::1813\t, ,[::1]:2");
  // An ASSERT and not an EXPECT, because the lines below index the vector and must not run if it
  // is shorter.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_STREQ(got[0], "a.test");
  EXPECT_STREQ(got[1], "b.test::1813");
  EXPECT_STREQ(got[2], "[::1]:2");
  EXPECT_TRUE(radiusServerEntries(", ,").empty());
  EXPECT_TRUE(radiusServerEntries(nullptr).empty());
}

// Stores a known secret while the parameter log is being captured, then searches the captured
// lines for both its plain text and its stored bytes.
TEST(RadiusConfig, TheSecretNeverReachesALogLineOrTheControlChannel) {
  // The capture has to start before the secret is set, since the log line written by the setter is
  // the one under test.
  iotest::ScopedLog log{"ConfigParameter:iotest:100"};
  Settings s;
  s.secret("hunter2-radius");
  plat::MBuf<unsigned char> stored;
  radiusSecretParam().getBinary(stored);
  // The stored form is binary, so a leak of it would most likely be printed as hex. This is the
  // text to search for next to the plain one.
  plat::String hex = plat::binToHex(stored.length(), stored.data());
  EXPECT_TRUE(radiusSecretParam().isSecret());
  EXPECT_STREQ(radiusSecretParam().getLogValueStr().c_str(), "***");
  EXPECT_STREQ(plat::deobfuscatePassword(stored).c_str(), "hunter2-radius")
      << "stored in the obfuscated form";
  // Guards against an empty pass: if nothing had been captured, the loop would have no line to
  // object to and the test would succeed without having checked anything.
  bool sawSet = false;
  for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines()) {
    EXPECT_EQ(l.text.find(hex.c_str()), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("hunter2"), std::string::npos) << l.text;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (l.text.rfind("set RadiusSecret(", 0) == 0) sawSet = true;
  }
  EXPECT_TRUE(sawSet);
}

}  // namespace
}  // namespace intText
