/*
 * Checks the date functions against fixed instants, texts and refusals. A Time counts units of 100
 * nanoseconds from 1601-01-01 UTC, so earlier instants are negative, and struct tm carries whole
 * seconds only. Most tests are tables walked by a loop, with the failing row printed. One parse
 * table is run both under the ambient time zone and under each zone of the parameterized fixture,
 * which shows that parsing ignores TZ. Tests that change TZ must call tzset afterwards and put the
 * old value back, because the environment is shared by the whole process.
 */
#include "kqcore/base/plat/Date.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kqcore/base/plat/Exception.h"

namespace plat {
namespace {

// Typed as Time, so that a product such as 86400 * kSec, which is 864000000000 units, is not
// computed in a 32-bit int.
constexpr Time kSec = kTimeUnitsPerSec;

TEST(DateTest, MakeTimeKnownValues) {
  // The leap second 2016-12-31T23:59:60 and the following midnight are expected to give the same
  // Time, so this mapping is not one to one. The rows for 1600 and year 1 check negative results.
  struct {
    int y, mo, d, h, mi, s;
    Time t;
  } cases[] = {
      {1601, 1, 1, 0, 0, 0, 0},
      {1970, 1, 1, 0, 0, 0, kUnixEpochTime},
      {2000, 2, 29, 0, 0, 0, kUnixEpochTime + 951782400LL * kSec},
      {2016, 12, 31, 23, 59, 60, kUnixEpochTime + 1483228800LL * kSec},  // leap second
      {2017, 1, 1, 0, 0, 0, kUnixEpochTime + 1483228800LL * kSec},
      {1600, 12, 31, 23, 59, 59, -kSec},
      {1, 1, 1, 0, 0, 0, -50491123200LL * kSec},
  };
  for (const auto& c : cases) {
    // A start value that no row expects, so a call that returns true without storing anything is
    // caught, even in the 1601 row, whose result is 0.
    Time t = 12345;
    EXPECT_TRUE(makeTimeNoThrow(t, c.y, c.mo, c.d, c.h, c.mi, c.s)) << c.y;
    EXPECT_EQ(t, c.t) << c.y << "-" << c.mo << "-" << c.d;
    EXPECT_EQ(makeTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.t);
  }
}

TEST(DateTest, Validation) {
  // The February 29 rows exercise the century rule: 1900 and -100 are common years, while 2000,
  // 2400 and -400 are leap years. Second 60 is accepted in the 23:59:60 row, and 61 is refused.
  struct {
    int y, mo, d, h, mi, s;
    bool valid;
  } cases[] = {
      {2000, 2, 29, 0, 0, 0, true},     {1900, 2, 29, 0, 0, 0, false},
      {2024, 2, 29, 0, 0, 0, true},     {2023, 2, 29, 0, 0, 0, false},
      {2400, 2, 29, 0, 0, 0, true},     {-400, 2, 29, 0, 0, 0, true},
      {-100, 2, 29, 0, 0, 0, false},    {2026, 4, 31, 0, 0, 0, false},
      {2026, 12, 31, 23, 59, 60, true}, {2026, 0, 1, 0, 0, 0, false},
      {2026, 13, 1, 0, 0, 0, false},    {2026, 1, 0, 0, 0, 0, false},
      {2026, 1, 1, 24, 0, 0, false},    {2026, 1, 1, 0, 60, 0, false},
      {2026, 1, 1, 0, 0, 61, false},    {2026, 1, 1, -1, 0, 0, false},
      {2026, 1, 1, 0, -1, 0, false},    {2026, 1, 1, 0, 0, -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.valid)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
  }
  EXPECT_TRUE(isLeapYear(2000));
  EXPECT_FALSE(isLeapYear(1900));
  // Years below zero follow the same divisibility rule: -4 divides by 4 and is leap, -1 does not.
  EXPECT_TRUE(isLeapYear(-4));
  EXPECT_FALSE(isLeapYear(-1));

  Time t = 7;
  EXPECT_FALSE(makeTimeNoThrow(t, 1000001, 1, 1, 0, 0, 0));  // year out of range
  EXPECT_FALSE(makeTimeNoThrow(t, 30829, 1, 1, 0, 0, 0));    // beyond the Time range
  EXPECT_FALSE(makeTimeNoThrow(t, -27628, 1, 1, 0, 0, 0));
  // The last whole second that a Time can hold; the next call asks for one second more and must
  // fail rather than wrap.
  EXPECT_TRUE(makeTimeNoThrow(t, 30828, 9, 14, 2, 48, 5));
  EXPECT_FALSE(makeTimeNoThrow(t, 30828, 9, 14, 2, 48, 6));  // one second past the maximum
  try {
    makeTime(2026, 2, 30, 1, 2, 3);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The message prints the rejected fields zero-padded in ISO form, so February 30 appears just
    // as it was passed in.
    EXPECT_STREQ(e.str(), "invalid date (2026-02-30T01:02:03)");
    EXPECT_STREQ(e.type(), "");
  }
}

TEST(DateTest, BrokenDownUtc) {
  // 2026-12-14T18:56:53.123Z, a Monday, day 347 of the year.
  Time t = makeTime(2026, 12, 14, 18, 56, 53) + 1234567;
  struct tm tm;
  timeToTm(tm, t);
  // struct tm counts years from 1900 and months and days of the year from 0: 2026 is 126, December
  // is 11, and December 14, the 348th day, is 347.
  EXPECT_EQ(tm.tm_year, 126);
  EXPECT_EQ(tm.tm_mon, 11);
  EXPECT_EQ(tm.tm_mday, 14);
  EXPECT_EQ(tm.tm_hour, 18);
  EXPECT_EQ(tm.tm_min, 56);
  EXPECT_EQ(tm.tm_sec, 53);
  EXPECT_EQ(tm.tm_wday, 1);
  EXPECT_EQ(tm.tm_yday, 347);
  EXPECT_EQ(tm.tm_isdst, 0);
  EXPECT_STREQ(tm.tm_zone, "UTC");
  // The 1234567 units, about 0.123 s, do not fit into struct tm, so the way back ends at the start
  // of the second.
  EXPECT_EQ(timeFromTm(tm), t - 1234567);
  // tmToSeconds counts from 1601 like Time does, but in seconds.
  EXPECT_EQ(tmToSeconds(tm), (t - 1234567) / kSec);

  // Before 1601 the second is rounded toward minus infinity.
  timeToTm(tm, -1);
  // Division toward zero would give 1601-01-01T00:00:00 for -1; rounding down gives the last
  // second of 1600.
  EXPECT_EQ(tm.tm_year + 1900, 1600);
  EXPECT_EQ(tm.tm_mon, 11);
  EXPECT_EQ(tm.tm_mday, 31);
  EXPECT_EQ(tm.tm_sec, 59);
  EXPECT_EQ(tm.tm_yday, 365);  // 1600 is a leap year

  // tmToSeconds works for years far outside the Time range.
  struct tm far = {};
  far.tm_year = 400000 - 1900;
  far.tm_mday = 1;
  struct tm near = far;
  near.tm_year = 2000 - 1900;
  // The years 2000 and 400000 are 398000 years apart, which is 995 Gregorian cycles of 400 years.
  // Each cycle has 146097 days, or 12622780800 seconds.
  EXPECT_EQ(tmToSeconds(far) - tmToSeconds(near), 995LL * 12622780800LL);
  // Adding 1900 gives 2147483647, the largest 32-bit int. The year can still be computed but is
  // far beyond what a Time holds, so the conversion must throw.
  far.tm_year = 2147481747;
  EXPECT_THROW(timeFromTm(far), Exception);
}

TEST(DateTest, FormatIso8601) {
  DString out("junk");
  // The old content "junk" must be gone afterwards: this function replaces the string, while
  // formatTm appends to it.
  EXPECT_TRUE(formatIso8601Utc(out, 0, false));
  EXPECT_STREQ(out.c_str(), "1601-01-01T00:00:00Z");
  Time t = makeTime(2026, 12, 14, 18, 56, 53) + 1239999;
  // The fraction .1239999 is cut to .123, not rounded to .124. Cutting also keeps the last unit of
  // 1600 below from turning into 1601.
  formatIso8601Utc(out, t, true);
  EXPECT_STREQ(out.c_str(), "2026-12-14T18:56:53.123Z");
  formatIso8601Utc(out, -1, true);
  EXPECT_STREQ(out.c_str(), "1600-12-31T23:59:59.999Z");

  struct tm tm = {};
  // One more than the largest tm_year whose calendar year fits an int: adding 1900 would give
  // 2147483648. The formatter must report this instead of overflowing.
  tm.tm_year = 2147481748;
  EXPECT_FALSE(formatIso8601(out, tm, 0, false));
  EXPECT_STREQ(out.c_str(), "<date error>");
}

TEST(DateTest, FormatIso8601Local) {
  const char* old = getenv("TZ");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  Time t = makeTime(2026, 7, 1, 12, 0, 0) + 5000000;
  // POSIX TZ strings count hours west of Greenwich as positive, so "XST-5:30" lies east and prints
  // +05:30, and "YST3" prints -03:00.
  struct {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2026-07-01T12:00:00.500+00:00"},
      {"XST-5:30", "2026-07-01T17:30:00.500+05:30"},
      {"YST3", "2026-07-01T09:00:00.500-03:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Needed after each change of TZ, since the reentrant local time functions are not required to
    // read the variable again.
    tzset();
    struct tm local;
    timeToLocalTm(local, t);
    EXPECT_STREQ(formatIso8601Local(local, t, true).c_str(), c.text);
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The ISO-8601 parse table: texts and the times they stand for, and texts
// that must be refused. Parsing never depends on the local time zone.
void checkIsoParseTable() {
  // The good rows mostly spell this one instant in different ways. An offset is subtracted from
  // the written time: 19:56:53+01:00 is 18:56:53 UTC. Offset digits are not range-checked, so
  // +99:99 means 99 * 60 + 99 = 6039 minutes. Fractions may have up to 12 digits, of which the
  // first seven count.
  Time base = makeTime(2026, 12, 14, 18, 56, 53);
  struct {
    const char* text;
    Time t;
  } good[] = {
      {"2026-12-14T18:56:53Z", base},
      {"2026-12-14T18:56:53", base},
      {"2026-12-14T19:56:53+01:00", base},
      {"2026-12-14T19:56:53+0100", base},
      {"2026-12-14T19:56:53+01", base},
      {"2026-12-14T17:26:53-01:30", base},
      {"2026-12-14T18:56:53+00:00", base},
      {"2026-12-14T18:56:53.5Z", base + 5000000},
      {"2026-12-14T18:56:53.1234567", base + 1234567},
      {"2026-12-14T18:56:53.123456789012Z", base + 1234567},
      {"2026-12-14T19:56:53.25+01:00", base + 2500000},
      {"0001-01-01T00:00:00Z", makeTime(1, 1, 1, 0, 0, 0)},
      {"9999-12-31T23:59:59.9999999Z", makeTime(10000, 1, 1, 0, 0, 0) - 1},
      {"0001-01-01T01:00:00+01", makeTime(1, 1, 1, 0, 0, 0)},
      {"9999-12-31T22:59:59-01", makeTime(9999, 12, 31, 23, 59, 59)},
      {"2026-12-14T18:56:53+99:99", base - (99 * 60 + 99) * 60 * kSec},
  };
  for (const auto& g : good) {
    Time t = 0;
    EXPECT_TRUE(parseIso8601NoThrow(t, g.text)) << g.text;
    EXPECT_EQ(t, g.t) << g.text;
  }

  // Refused forms include a negative zero offset, although +00:00 is accepted, fields without
  // their full two digits, a 13-digit fraction, and trailing text.
  const char* bad[] = {
      "2026-12-14T18:56:53-00:00",
      "2026-12-14T18:56:53-00",
      "2026-12-14T8:56:53Z",
      "2026-12-14T18:5:53Z",
      "2026-12-14T18:56:053Z",
      "2026-02-30T00:00:00Z",
      "2026-12-14T18:56:53.1234567890123Z",
      "2026-12-14T18:56:53.Z",
      "2026-12-14T18:56:53.5x",
      "2026-12-14T18:56:53Zjunk",
      "2026-12-14T18:56:53+1:00",
      "2026-12-14T18:56:53+010",
      "2026-12-14T18:56:53+ab",
      "2026-12-14 18:56:53Z",
      "2026-12T18:56:53Z",
      "0000-01-01T00:00:00Z",
      "10000-01-01T00:00:00Z",
      // Out of the years 1 to 9999 only after the offset or a leap second.
      "0001-01-01T00:00:00+01",
      "1-1-1T00:00:00+01",
      "0001-01-01T00:59:59.9999999+01:00",
      "9999-12-31T23:00:00-01",
      "9999-12-31T23:59:60Z",
      "-2026-12-14T18:56:53Z",
      "2026-12-14T18:56Z",
      "",
  };
  for (const char* text : bad) {
    // A refused text must leave the caller's value alone, hence the marker 42.
    Time t = 42;
    EXPECT_FALSE(parseIso8601NoThrow(t, text)) << text;
    EXPECT_EQ(t, 42) << text;
  }
}

TEST(DateTest, ParseIso8601) {
  checkIsoParseTable();
  try {
    parseIso8601("2026-13-01T00:00:00Z");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.str(), "invalid date (2026-13-01T00:00:00Z)");
  }
}

TEST(DateTest, RoundTrips) {
  // No value here is negative, so the plain integer divisions below round down. They would round
  // the wrong way for times before 1601.
  Time times[] = {0,
                  1,
                  kUnixEpochTime,
                  makeTime(2026, 12, 14, 18, 56, 53) + 1230000,
                  makeTime(2024, 2, 29, 23, 59, 59) + 9990000,
                  makeTime(9999, 12, 31, 0, 0, 0)};
  for (Time t : times) {
    DString text;
    formatIso8601Utc(text, t, true);
    // The text holds milliseconds, which are 10000 units each, so finer digits are lost: the time
    // 1 comes back as 0.
    EXPECT_EQ(parseIso8601(text.c_str()), t / 10000 * 10000) << text.c_str();
    struct tm tm;
    timeToTm(tm, t);
    EXPECT_EQ(timeFromTm(tm), t / kSec * kSec);
  }
  // Every day of a leap year and of a common year.
  for (int y : {2023, 2024}) {
    Time t = makeTime(y, 1, 1, 12, 0, 0);
    int days = 0;
    // The condition first fills tm from t and then tests the year, so tm is set before the body
    // reads it. The loop stops on January 1 of the next year, which leaves the length of the year
    // in days.
    for (struct tm tm; timeToTm(tm, t), tm.tm_year + 1900 == y; t += 86400 * kSec, days++) {
      DString text;
      formatIso8601Utc(text, t, false);
      EXPECT_EQ(parseIso8601(text.c_str()), t);
      EXPECT_EQ(tm.tm_yday, days);
    }
    EXPECT_EQ(days, isLeapYear(y) ? 366 : 365);
  }
}

// The ISO-8601 texts under several local zones (TZ set for the test and
// restored): UTC texts and parsing are the same everywhere, the local form
// carries the zone's offset, daylight saving included, and parses back.
struct ZoneCase {
  const char* tz;
  const char* summer;  // local text of 2026-07-01T12:00:00.250Z
  const char* winter;  // local text of 2026-01-15T12:00:00.250Z
};

// Sets TZ from the parameter for one test and restores it afterwards. Whether TZ existed is kept
// apart from its value, so that an unset variable is unset again.
class DateZoneTest : public ::testing::TestWithParam<ZoneCase> {
 protected:
  void SetUp() override {
    // Must come before the possible skip: gtest runs TearDown for a skipped test too, and TearDown
    // would otherwise remove a TZ that had been set.
    if (const char* old = getenv("TZ")) saved = old, hadTz = true;
    const char* tz = GetParam().tz;
    // Only names with a slash are looked up as zone files; "UTC" and the rule string pass without
    // the check. Without its file, a zone could silently act as UTC and fail the comparison.
    if (tz[0] != ':' && strchr(tz, '/') &&
        access(("/usr/share/zoneinfo/" + std::string(tz)).c_str(), R_OK) != 0)
      GTEST_SKIP() << "no zone data for " << tz;
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved;
  bool hadTz = false;
};

TEST_P(DateZoneTest, IsoTextsUnderTheZone) {
  checkIsoParseTable();

  // 2500000 units are a quarter of a second, the .250 in the expected texts.
  const Time summer = makeTime(2026, 7, 1, 12, 0, 0) + 2500000;
  const Time winter = makeTime(2026, 1, 15, 12, 0, 0) + 2500000;
  DString out;
  formatIso8601Utc(out, summer, true);
  EXPECT_STREQ(out.c_str(), "2026-07-01T12:00:00.250Z");
  formatIso8601Utc(out, winter, false);
  EXPECT_STREQ(out.c_str(), "2026-01-15T12:00:00Z");

  struct {
    Time t;
    const char* text;
  } locals[] = {{summer, GetParam().summer}, {winter, GetParam().winter}};
  for (const auto& l : locals) {
    struct tm local;
    timeToLocalTm(local, l.t);
    DString text = formatIso8601Local(local, l.t, true);
    EXPECT_STREQ(text.c_str(), l.text);
    // The offset in the local text is enough to recover the same instant, although parsing never
    // looks at TZ.
    EXPECT_EQ(parseIso8601(text.c_str()), l.t) << text.c_str();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zones, DateZoneTest,
    ::testing::Values(
        ZoneCase{"UTC", "2026-07-01T12:00:00.250+00:00", "2026-01-15T12:00:00.250+00:00"},
        ZoneCase{"America/New_York", "2026-07-01T08:00:00.250-04:00",
                 "2026-01-15T07:00:00.250-05:00"},
        ZoneCase{"Asia/Kolkata", "2026-07-01T17:30:00.250+05:30", "2026-01-15T17:30:00.250+05:30"},
        // The same rules without zone data.
        ZoneCase{"EST5EDT,M3.2.0,M11.1.0", "2026-07-01T08:00:00.250-04:00",
                 "2026-01-15T07:00:00.250-05:00"}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) {
      // gtest accepts only letters, digits and underscores in these names, and they must be
      // unique. "America/New_York" becomes AmericaNewYork, and the rule string stops at its comma
      // as EST5EDT.
      std::string name;
      for (const char* p = info.param.tz; *p && *p != ','; p++)
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST(DateTest, FormatTm) {
  struct tm tm = {};
  tm.tm_year = 999 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  // The bracket must survive, since formatTm appends. The year 999 is expected with four digits,
  // and "%%Y" must come out as a literal "%Y".
  DString out("[");
  EXPECT_TRUE(formatTm(out, "%Y-%m-%d %%Y", tm));
  EXPECT_STREQ(out.c_str(), "[0999-01-02 %Y");

  out = DString();
  EXPECT_FALSE(formatTm(out, "", tm));
  EXPECT_STREQ(out.c_str(), "<date error>");

  // Output of 1500 characters must succeed and 2100 must fail, so a result that is too long is
  // reported and not cut short.
  std::string longFormat(1500, 'x');
  out = DString();
  EXPECT_TRUE(formatTm(out, longFormat.c_str(), tm));
  EXPECT_EQ(out.length(), 1500);
  std::string tooLong(2100, 'x');
  out = DString();
  EXPECT_FALSE(formatTm(out, tooLong.c_str(), tm));
  EXPECT_STREQ(out.c_str(), "<date error>");

  tm.tm_year = 2147481748;
  out = DString();
  EXPECT_FALSE(formatTm(out, "%Y", tm));
  EXPECT_STREQ(out.c_str(), "<date error>");
}

TEST(DateTest, ParseBuildDate) {
  int y = 0, m = 0, d = 0;
  EXPECT_TRUE(parseBuildDate(y, m, d, "Dec 14 2026"));
  EXPECT_EQ(y, 2026);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(d, 14);
  // The compiler's __DATE__ pads a one-digit day with a second space, so both spacings must parse.
  EXPECT_TRUE(parseBuildDate(y, m, d, "Feb  4 2026"));
  EXPECT_EQ(m, 2);
  EXPECT_EQ(d, 4);
  EXPECT_TRUE(parseBuildDate(y, m, d, __DATE__));
  for (const char* bad : {"dec 14 2026", "Dec 32 2026", "Dec 0 2026", "Dec 14 10000", "Dec 14",
                          "Dec 14 2026 x", "Dec 1x 2026", ""}) {
    // Reset in each round, so that a year stored by a failed parse would show.
    y = m = d = -1;
    EXPECT_FALSE(parseBuildDate(y, m, d, bad)) << bad;
    EXPECT_EQ(y, -1);
  }
}

}  // namespace
}  // namespace plat
