/*
 * Checks the transport parameters and log sources through the global registries and through their
 * accessors, so that both must lead to the same object. The parameters are process-wide, which
 * ties the tests together: the first one expects untouched defaults, and the last one changes
 * three values and has to take them back.
 */
#include <gtest/gtest.h>

#include <climits>

#include "kqcore/base/io/BbrParams.h"
#include "kqcore/base/io/SctpParams.h"
#include "kqcore/base/io/TcpParams.h"
#include "kqcore/base/io/UdpParams.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace {

// Each row pairs a registered name with its accessor and the expected default, bounds and
// description. Rejected values must leave the default in place, so this test needs no clean-up.
TEST(TransportParamsTest, RegisteredWithTheirDefaultsAndBounds) {
  struct {
    const char* name;
    plat::IntParameter& param;
    int def, min, max;
    const char* desc;  // "" for the hidden ones
  } cases[] = {
      {"_QuantaInCwnd", io::quantaInCwndParam(), 3, 0, 100, ""},
      {"_CwndMinRtprop", io::cwndMinRtpropParam(), 40000, 0, 1000000, ""},
      {"_CwndMaxBurstAllowance", io::cwndMaxBurstAllowanceParam(), 187500, 0, INT_MAX, ""},
      {"_RtpropFilterLen", io::rtpropFilterLenParam(), 11, 2, INT_MAX, ""},
      {"SctpMinMtu", io::sctpMinMtuParam(), 500, 200, 1500,
       "The minimum packet size (in bytes) to try when performing path MTU detection."},
      {"SctpMaxMtu", io::sctpMaxMtuParam(), 1500, 200, 1500,
       "The maximum packet size (in bytes) to try when performing path MTU detection."},
      {"SctpFallbackMtu", io::sctpFallbackMtuParam(), 1200, 200, 1500,
       "The MTU (in bytes) to use on platforms where MTU path detection is not supported. This "
       "is clamped to the range [SctpMinMtu, SctpMaxMtu]."},
      {"_SctpLogging", io::sctpLoggingParam(), 0, 0, 3, ""},
      {"_UdpLossRate", io::udpLossRateParam(), 0, 0, 100, ""},
      {"_UdpMtu", io::udpMtuParam(), INT_MAX, 100, INT_MAX, ""},
      {"UdpRcvBuf", io::udpRcvBufParam(), 1536000, 1500, INT_MAX,
       "The size in bytes to request for UDP socket receive buffers"},
      {"UdpSndBuf", io::udpSndBufParam(), 768000, 1500, INT_MAX,
       "The size in bytes to request for UDP socket send buffers"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing addresses proves that the name leads to this very parameter and not to a second
    // one with equal values.
    EXPECT_EQ(plat::Configuration::global().get(c.name), &c.param);
    EXPECT_EQ(int(c.param), c.def);
    EXPECT_EQ(c.param.getMin(), c.min);
    EXPECT_EQ(c.param.getMax(), c.max);
    EXPECT_TRUE(c.param.isAdvanced());
    EXPECT_STREQ(c.param.getDescription().c_str(), c.desc);
    // The bounds hold for texts: one beyond is refused, the value stays.
    if (c.min > INT_MIN) {
      EXPECT_FALSE(c.param.setParam(c.min - 1, plat::kPriorityPreference));
    }
    // INT_MAX + 1 would overflow, so parameters without an upper limit skip this step. For
    // _QuantaInCwnd, with bounds 0 and 100, the refused values are -1 and 101.
    if (c.max < INT_MAX) {
      EXPECT_FALSE(c.param.setParam(c.max + 1, plat::kPriorityPreference));
    }
    EXPECT_FALSE(c.param.setParam("many", plat::kPriorityPreference));
    EXPECT_EQ(int(c.param), c.def);
  }
}

TEST(TransportParamsTest, LogSourcesExist) {
  for (const char* name : {"SctpIo", "SctpDebug", "TcpAddrConnector", "TcpConnector", "TcpIo",
                           "TcpListenerManager", "UdpDgram", "UdpListener"})
    EXPECT_NE(plat::LogSrc::find(name), nullptr) << name;
  EXPECT_EQ(plat::LogSrc::find("TcpIo"), &io::tcpIoLog());
  EXPECT_EQ(plat::LogSrc::find("SctpDebug"), &io::sctpDebugLog());
  EXPECT_EQ(plat::LogSrc::find("UdpListener"), &io::udpListenerLog());
}

// The rows show the rules: 502 and 1499 go down to multiples of four, 500 and 1496; a minimum of
// 1400 above a maximum of 1000 yields to the maximum; a fallback of 300 rises to the minimum 600,
// and one of 1400 falls to the maximum 1200.
TEST(TransportParamsTest, SctpMtuRangeIsRoundedAndTheFallbackClamped) {
  struct {
    int min, max, fallback;
    int wantMin, wantMax, wantFallback;
  } cases[] = {
      {500, 1500, 1200, 500, 1500, 1200},   {502, 1499, 1200, 500, 1496, 1200},
      {500, 1200, 1400, 500, 1200, 1200},   {600, 1500, 300, 600, 1500, 600},
      {1400, 1000, 1201, 1000, 1000, 1000},
  };
  const int prio = plat::kPriorityPreference;
  for (auto& c : cases) {
    ASSERT_TRUE(io::sctpMinMtuParam().setParam(c.min, prio));
    ASSERT_TRUE(io::sctpMaxMtuParam().setParam(c.max, prio));
    ASSERT_TRUE(io::sctpFallbackMtuParam().setParam(c.fallback, prio));
    io::SctpMtuSettings s = io::sctpMtuSettings();
    EXPECT_EQ(s.minMtu, c.wantMin) << c.min << "/" << c.max;
    EXPECT_EQ(s.maxMtu, c.wantMax) << c.min << "/" << c.max;
    EXPECT_EQ(s.fallbackMtu, c.wantFallback) << c.fallback;
  }
  // Takes the values set at this priority away again, since other tests in the process read the
  // same parameters.
  io::sctpMinMtuParam().unsetParam(prio, false);
  io::sctpMaxMtuParam().unsetParam(prio, false);
  io::sctpFallbackMtuParam().unsetParam(prio, false);
}

}  // namespace
