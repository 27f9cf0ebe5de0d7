#include "kqcore/base/io/Dgram.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kqcore/base/plat/TypedParameters.h"

namespace io {
namespace {

TEST(RateLessHeadersTest, TakesTheHeaderShareOfEachDatagram) {
  struct Case {
    int64_t rate;
    int mtu;
    int header;
    int64_t expected;
  } cases[] = {
      {1000000, 1000, 28, 972000},
      {-1, 1000, 28, -1},
      {1000, 3, 1, 667},  // 1000 - 333: the quotient is truncated
      {0, 1000, 4, 0},
      // No share of a zero MTU exists; the rate is left as it is rather
      // than divided by zero.
      {5000, 0, 4, 5000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rateLessHeaders(c.rate, c.mtu, c.header), c.expected)
        << c.rate << " " << c.mtu << " " << c.header;
}

TEST(DgramExceptionsTest, TextsAndTypes) {
  struct Case {
    plat::Exception e;
    const char* text;
    const char* type;
  } cases[] = {
      {DgramFragException(), "Datagram exceeds MTU", "DgramFragmentation"},
      {DgramDropException(), "Datagram dropped from queue", "DgramDrop"},
      {DgramAbortException(), "UDP configuration changed", "DgramAbort"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.e.str(), c.text);
    EXPECT_STREQ(c.e.type(), c.type);
  }
}

TEST(DgramBatchSizeTest, DefaultAndBounds) {
  plat::IntParameter& p = dgramBatchSizeParam();
  EXPECT_STREQ(p.getName(), "DgramBatchSize");
  EXPECT_EQ(p.getValue(), 20);
  EXPECT_FALSE(p.setParam("0", plat::kPriorityPreference));
  EXPECT_FALSE(p.setParam("10001", plat::kPriorityPreference));
  EXPECT_EQ(p.getValue(), 20);
}

// Keeps every default of the base.
class BareDgram : public Dgram {
 public:
  void send(int, const rdr::Bytes*) override {}
  std::optional<rdr::Bytes> receive() override { return std::nullopt; }
  void setHandler(DgramHandler*) override {}
  const char* displayName() override { return "bare"; }
  const char* myEndpoint() override { return "here"; }
};

TEST(DgramDefaultsTest, NamesSizesAndRate) {
  BareDgram d;
  EXPECT_STREQ(d.peerEndpoint(), "bare");
  EXPECT_STREQ(d.resolvedPeerEndpoint(), "bare");
  EXPECT_STREQ(d.peerAddress(), "bare");
  EXPECT_EQ(d.mtu(), 0);
  EXPECT_EQ(d.maxRecvSize(), 0);
  EXPECT_EQ(d.attachment(), nullptr);
  EXPECT_EQ(d.maxRate(), -1);
}

TEST(DgramDefaultsDeathTest, UnsupportedOperationsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BareDgram d;
  EXPECT_DEATH(d.raiseMaxRecvSize(100), "unimplemented");
  int x = 0;
  EXPECT_DEATH(d.setAttachment(&x), "unimplemented");
}

}  // namespace
}  // namespace io
