/*
 * Checks name building, error mapping, refused registrations and the retry delays. The name and
 * error tests run tables of input and expected result through plain functions. The two that reach
 * AvahiRegistration skip themselves when the client library is absent, and they create an
 * FdSelectManager before the objects under test, so that it outlives them. No test waits for a
 * timer: the retry test calls handleTimeout itself and reads the interval that was armed.
 */
#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/score/ServerMode.h"
#include "libs/zeroconf/Avahi/AvahiRegistration.h"
#include "libs/zeroconf/SModuleZeroconf.h"
#include "libs/zeroconf/ZcRegHelper.h"
#include "libs/zeroconf/ZeroconfCommon.h"
#include "libs/zeroconf/ZeroconfMessages.h"

namespace zeroconf {
namespace {

// The doubled backslashes are C++ escapes: "\\011" is a backslash and three octal digits, for the
// tab 0x09. The two UTF-8 bytes of the accented letter are escaped one by one, 0xC3 as 303 and
// 0xA9 as 251.
TEST(ZeroconfNames, RecordNames) {
  struct Case {
    const char* name;
    const char* type;
    const char* domain;
    const char* expected;
  } cases[] = {
      {"alpha", "_rfb._tcp", "local", "alpha._rfb._tcp.local."},
      {"alpha", "_rfb._udp", "local.", "alpha._rfb._udp.local."},
      {"a.b\\c", "_rfb._tcp", "local", "a\\.b\\\\c._rfb._tcp.local."},
      {"x\ty\x7f", "_rfb._tcp", "local", "x\\011y\\177._rfb._tcp.local."},
      {"caf\xc3\xa9", "_rfb._tcp", "local", "caf\\303\\251._rfb._tcp.local."},
      {"", "_rfb._tcp", "local", "_rfb._tcp.local."},
      // A dot that is itself escaped does not end the domain.
      {"n", "_rfb._tcp", "lo\\.", "n._rfb._tcp.lo\\.."},
  };
  // The std::string on one side makes this a comparison of text, not of pointers.
  for (const Case& c : cases)
    EXPECT_EQ(makeMdnsRecordName(c.name, c.type, c.domain).c_str(), std::string(c.expected))
        << c.name;
}

// A type must not end in a dot, since the function adds its own. The last two domains fail in the
// escape check: 'q' is no octal digit, and octal 400 is 256, one more than a byte holds.
TEST(ZeroconfNames, RefusedRecordNames) {
  struct Case {
    const char* type;
    const char* domain;
    const char* error;
  } cases[] = {
      {"_rfb._tcp.", "local", "Illegal DNS label: _rfb._tcp."},
      {"_rfb _tcp", "local", "Illegal DNS label: _rfb _tcp"},
      {"", "local", "Illegal DNS label: "},
      {"_rfb._tcp", "", "mDNS record requires a domain"},
      {"_rfb._tcp", "local\\q", "Illegal escape sequence"},
      {"_rfb._tcp", "local\\400", "Illegal escape sequence"},
  };
  for (const Case& c : cases) {
    try {
      makeMdnsRecordName("n", c.type, c.domain);
      // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << c.type << " " << c.domain;
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.error);
    }
  }
}

TEST(ZeroconfNames, EndsWithUnescapedDot) {
  EXPECT_FALSE(endsWithUnescapedDot(""));
  EXPECT_TRUE(endsWithUnescapedDot("local."));
  EXPECT_FALSE(endsWithUnescapedDot("local"));
  EXPECT_FALSE(endsWithUnescapedDot("local\\."));
  EXPECT_TRUE(endsWithUnescapedDot("a\\\\."));
  // Octal 056 is the dot character itself, but written as an escape it does not end a domain.
  EXPECT_FALSE(endsWithUnescapedDot("a\\056"));
  EXPECT_TRUE(endsWithUnescapedDot("a\\377."));
}

TEST(ZeroconfNames, ServiceNames) {
  registerZeroconfMessages();
  // Fixes the language, as the word between user and place is translated.
  loc::LocaleSetter english("en_US");
  EXPECT_STREQ(makeServiceName(score::kModeService, "", "alpha", "alpha", 0).c_str(),
               "alpha (Korvane Lumaris)");
  EXPECT_STREQ(makeServiceName(score::kModeUser, "ann", "alpha", "alpha", 0).c_str(),
               "ann on alpha (Korvane Lumaris)");
  EXPECT_STREQ(makeServiceName(score::kModeVirtual, "ann", "alpha", "alpha", 3).c_str(),
               "ann on alpha:3 (Korvane Lumaris)");
  // A host that differs from the short host gets the display after a comma; where the two agree it
  // is attached directly, as in alpha:3.
  EXPECT_STREQ(makeServiceName(score::kModeVirtual, "ann", "Ann's PC", "alpha", 3).c_str(),
               "ann on Ann's PC, :3 (Korvane Lumaris)");
  // Cut at a character boundary: the two-byte letters never split.
  std::string longHost;
  // Forty letters of two bytes make 80 bytes. A cut at 63 would fall inside the 32nd letter, so 31
  // letters, 62 bytes, remain and the product suffix is lost.
  for (int i = 0; i < 40; i++) longHost += "\xc3\xa9";
  plat::String cut = makeServiceName(score::kModeService, "", longHost.c_str(), "alpha", 0);
  EXPECT_EQ(std::string(cut.c_str()), longHost.substr(0, 62));
}

// The mapping is not one to one: -23 and -26 share a code, as do -12 and -33. Avahi's errors are
// negative, so the positive 1 comes out as unknown.
TEST(AvahiErrors, DnssdCodes) {
  struct Case {
    int avahi;
    int32_t dnssd;
  } cases[] = {
      {0, 0},
      {-1, kDnssdUnknown},
      {-2, kDnssdBadState},
      {-8, kDnssdNameConflict},
      {-12, kDnssdBadParam},
      {-15, kDnssdTimeout},
      {-20, kDnssdRefused},
      {-23, kDnssdServiceNotRunning},
      {-26, kDnssdServiceNotRunning},
      {-28, kDnssdBadInterfaceIndex},
      {-32, kDnssdIncompatible},
      {-33, kDnssdBadParam},
      {-34, kDnssdUnknown},
      {1, kDnssdUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(avahiToDnssdError(c.avahi), c.dnssd) << c.avahi;
}

TEST(AvahiRegistration, RefusesBadInput) {
  if (!avahiLibraryAvailable()) GTEST_SKIP() << "no Avahi client library";
  io::FdSelectManager loop;
  struct : ZcRegistration::Callback {
    void registrationChanged(ZcRegistration*) override {}
  } owner;
  // The ports 0 and 65536 lie just outside the valid range 1 to 65535 at either end.
  struct Case {
    const char* type;
    uint32_t port;
    const char* error;
  } cases[] = {
      {"_rfb._tcp", 0, "Invalid port number 0"},
      {"_rfb._tcp", 65536, "Invalid port number 65536"},
      {"rfb", 5900, "Avahi does not support \"rfb\""},
  };
  for (const Case& c : cases) {
    try {
      AvahiRegistration r(&owner, "n", c.type, nullptr, nullptr, c.port);
      ADD_FAILURE() << c.error;
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.error);
    }
  }
}

// A registration the daemon would refuse is never thrown to the core: it is
// reported and tried again, each time after twice the delay, at most every
// 30 minutes, until a new port starts over.
TEST(ZcRegHelper, RetriesBackOff) {
  if (!avahiLibraryAvailable()) GTEST_SKIP() << "no Avahi client library";
  io::FdSelectManager loop;
  struct : ZcRegHelper::Callback {
    void statusChanged(ZcRegHelper*) override { ++changes; }
    bool isListeningExternally(ZcRegHelper*) override { return true; }
    int changes = 0;
  } owner;
  // No service may have an empty name.
  ZcRegHelper helper(&owner, "_rfb._tcp", "");
  helper.setPort(5900);
  // Six doublings of 15000 give 960000; the seventh would give 1920000 and is capped. The repeated
  // last value shows that the cap holds.
  const int expected[] = {15000, 30000, 60000, 120000, 240000, 480000, 960000, 1800000, 1800000};
  int pass = 0;
  for (int interval : expected) {
    // The handler ignores its argument, so null will do. Each pass tries the empty name, catches
    // the refusal and reports it, hence one more change per pass.
    helper.handleTimeout(nullptr);
    EXPECT_EQ(helper.error(), kDnssdBadParam);
    EXPECT_EQ(helper.registration(), nullptr);
    EXPECT_TRUE(helper.retryTimer().isArmed());
    EXPECT_EQ(helper.retryTimer().getInterval(), interval) << "pass " << pass;
    EXPECT_EQ(owner.changes, ++pass);
  }
  // The delay is back at its start before the next attempt, and that attempt then arms 15000 and
  // not 1800000.
  helper.setPort(5901);
  EXPECT_EQ(helper.retryDelay(), ZcRegHelper::kFirstRetryMs);
  helper.handleTimeout(nullptr);
  EXPECT_EQ(helper.retryTimer().getInterval(), 15000);
}

}  // namespace
}  // namespace zeroconf
