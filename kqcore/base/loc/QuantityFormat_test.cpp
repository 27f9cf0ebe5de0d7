/*
 * Checks the size, rate and period formatters against tables of expected texts, one table per
 * test. Each row sets its locale first and then formats, so a single loop covers plural forms,
 * decimal separators and translated units together. The failure message carries locale and value,
 * since the rows share one assertion line.
 */
#include "kqcore/base/loc/QuantityFormat.h"

#include <gtest/gtest.h>

#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"

namespace loc {
namespace {

class QuantityFormatTest : public test::LocTest {};

// 10199 bytes are about 9.96 KB: below 10, so one decimal is kept and rounding shows 10.0, while
// the rate truncates to 9. Rates stop at GB, so 3 TB reads 3072 GB/s.
TEST_F(QuantityFormatTest, ByteSizesAndRates) {
  struct Case {
    const char* locale;
    uint64_t value;
    const char* size;
    const char* rate;
  } cases[] = {
      {"en", 0, "0 bytes", "0 bytes/s"},          {"en", 1, "1 byte", "1 byte/s"},
      {"en", 1023, "1023 bytes", "1023 bytes/s"}, {"en", 1536, "1.5 KB", "1 KB/s"},
      {"en", 10199, "10.0 KB", "9 KB/s"},         {"en", 10240, "10 KB", "10 KB/s"},
      {"en", 3 << 20, "3.0 MB", "3 MB/s"},        {"en", 1073741824, "1.0 GB", "1 GB/s"},
      {"en", 3ull << 40, "3.0 TB", "3072 GB/s"},  {"de", 1536, "1,5 KB", "1 KB/s"},
      {"de", 0, "0 Bytes", "0 Bytes/s"},          {"fr", 1536, "1,5 Ko", "1 Ko/s"},
      {"fr", 0, "0 octet", "0 octet/s"},          {"es", 2048, "2,0 KB", "2 kB/s"},
  };
  for (const Case& c : cases) {
    LocaleSetter s(c.locale);
    EXPECT_STREQ(formatByteSize(c.value), c.size) << c.locale << " " << c.value;
    EXPECT_STREQ(formatByteRate(c.value), c.rate) << c.locale << " " << c.value;
  }
}

// Rows sit on both sides of each threshold: 172799 s is one second short of two days and gives 47
// hours.
TEST_F(QuantityFormatTest, PeriodsAreTruncated) {
  struct Case {
    const char* locale;
    int seconds;
    const char* out;
  } cases[] = {
      {"en", 0, "0 seconds"},     {"en", 1, "1 second"},       {"en", 119, "119 seconds"},
      {"en", 120, "2 minutes"},   {"en", 7199, "119 minutes"}, {"en", 7200, "2 hours"},
      {"en", 172799, "47 hours"}, {"en", 172800, "2 days"},    {"en", -5, "-5 seconds"},
      {"pt_PT", 0, "0 segundos"}, {"pt", 0, "0 segundo"},      {"fr", 1, "1 seconde"},
      {"de", 1, "1 Sekunde"},     {"de", 259200, "3 Tage"},
  };
  for (const Case& c : cases) {
    LocaleSetter s(c.locale);
    EXPECT_STREQ(formatPeriod(c.seconds), c.out) << c.locale << " " << c.seconds;
  }
}

}  // namespace
}  // namespace loc
