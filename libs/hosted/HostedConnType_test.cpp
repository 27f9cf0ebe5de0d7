/*
 * Checks the list parser and the on/off alias. The parser cases compare the bit set and the exact
 * messages, which a helper picks out of the captured log by source name. The alias cases go
 * through the global configuration and share one target, so that a refused value can be seen to
 * leave the earlier one in place.
 */
#include "libs/hosted/HostedConnType.h"

#include <gtest/gtest.h>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace hosted {
namespace {

std::vector<std::string> unknownTypes() {
  std::vector<std::string> out;
  for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
    if (l.src == "HostedConnType") {
      // The level is checked here, so that the caller compares the texts alone.
      EXPECT_EQ(l.level, plat::LogSrc::kError) << l.text;
      out.push_back(l.text);
    }
  return out;
}

TEST(HostedConnTypeTest, ParsesNamesExactlyAndLogsEveryOtherPiece) {
  struct Case {
    const char* text;
    uint32_t types;
    std::vector<std::string> logged;
  };
  // Sums of the bits 1, 2 and 4: "PeerToPeer, TcpRelay" is 1 | 4 = 5 and all three are 7. A name
  // given twice still sets one bit, hence 4 and not 8.
  const Case cases[] = {
      {nullptr, 0, {}},
      {"PeerToPeer, TcpRelay", 5, {}},
      {"  UdpRelay  ", 2, {}},
      {"\tTcpRelay\r\n", 4, {}},
      {"PeerToPeer,UdpRelay,TcpRelay", 7, {}},
      {"TcpRelay,TcpRelay", 4, {}},
      {"peertopeer", 0, {"Unknown connection type: peertopeer"}},
      {"PeerToPeer,,TcpRelay", 5, {"Unknown connection type: "}},
      {"", 0, {"Unknown connection type: "}},
      {"Udp Relay,UdpRelay,",
       2,
       {"Unknown connection type: Udp Relay", "Unknown connection type: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // Made anew for each case, as the expected messages are those of this text alone.
    iotest::ScopedLog log("HostedConnType:iotest:100");
    EXPECT_EQ(parseConnTypes(c.text), c.types);
    EXPECT_EQ(unknownTypes(), c.logged);
  }
}

TEST(HostedConnTypeTest, DirectOfferAliasSetsTheListAndRefusesNonBooleans) {
  // Both live as long as the global group that knows them.
  static plat::StringParameter& target =
      *new plat::StringParameter("_TestCloudConnTypes", "connection types", kAllConnTypesText);
  static HostedDirectOfferAlias& alias = *new HostedDirectOfferAlias(&target);
  plat::Configuration& global = plat::Configuration::global();
  struct Case {
    const char* value;
    bool accepted;
    const char* after;
  };
  // The order of the rows matters: "maybe" is refused and expects the TcpRelay that "no" set, and
  // "off " with its trailing space expects the full list of the row before it.
  const Case cases[] = {
      {"no", true, "TcpRelay"},        {"maybe", false, "TcpRelay"},
      {"ON", true, kAllConnTypesText}, {"0", true, "TcpRelay"},
      {"", true, kAllConnTypesText},   {"off ", false, kAllConnTypesText},
      {"False", true, "TcpRelay"},     {"yes", true, kAllConnTypesText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(global.set("_HostedDirectOffer", c.value, plat::kPriorityPreference), c.accepted);
    EXPECT_STREQ(target.c_str(), c.after);
  }
  plat::ParamValueMap out;
  // Called directly on the alias: expand returns at its null check, before the base class could
  // add to `out`.
  EXPECT_FALSE(alias.expand("_HostedDirectOffer", nullptr, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace hosted
