/*
 * Compares formatted dates and times with exact texts for several locales, then tries the
 * format-rewriting helpers on their own, and finally checks formatRelativeDate against the current
 * clock. The locale is chosen by a LocaleSetter in the surrounding scope, which has to exist
 * before the functions are called. Outside the relative dates one fixed time is used, so the
 * results do not depend on the day or the machine's zone.
 */
#include "kqcore/base/loc/DateTimeFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/Time.h"

namespace loc {
namespace {

// Monday 2026-12-14 18:56:53 UTC.
struct tm sampleTm() {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  // Years count from 1900 and months from 0, so 126 and 11 mean December 2026.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 18;
  tm.tm_min = 56;
  tm.tm_sec = 53;
  // strftime prints the weekday from this field without working it out from the date, so it has to
  // agree with it.
  tm.tm_wday = 1;
  // Counted from 0: 334 days before December plus 13 gives 347.
  tm.tm_yday = 347;
  // The text "%Z" prints, independent of the machine's own zone.
  tm.tm_zone = "UTC";
  return tm;
}

class DateTimeFormatTest : public test::LocTest {};

TEST_F(DateTimeFormatTest, StylesPerLocale) {
  struct Case {
    const char* locale;
    int date;
    int time;
    const char* out;
  } cases[] = {
      {"de", DTS_SHORT, DTS_NONE, "14.12.2026"},
      {"en", DTS_SHORT, DTS_NONE, "12/14/2026"},
      {"fr", DTS_SHORT, DTS_NONE, "14/12/2026"},
      {"de", DTS_NONE, DTS_SHORT, "18:56"},
      {"en", DTS_NONE, DTS_SHORT, "06:56 PM"},
      {"de", DTS_NONE, DTS_MEDIUM, "18:56:53"},
      {"en", DTS_NONE, DTS_LONG, "06:56:53 PM UTC"},
      {"de", DTS_SHORT, DTS_SHORT, "14.12.2026, 18:56"},
      {"de", DTS_MEDIUM, DTS_NONE, "Mo 14 Dez 2026"},
      {"en", DTS_MEDIUM, DTS_SHORT, "Mon 14 Dec 2026 06:56 PM"},
      {"en", DTS_MEDIUM, DTS_MEDIUM, "Mon 14 Dec 2026 06:56:53 PM"},
      {"de", DTS_LONG, DTS_LONG, "Montag 14 Dezember 2026 18:56:53 UTC"},
      // The zone is added where the locale's format has none.
      {"fr", DTS_LONG, DTS_LONG,
       "lundi 14 d\xC3\xA9"
       "cembre 2026 18:56:53 UTC"},
      // The time format stands literally in the date-and-time format.
      {"fi", DTS_MEDIUM, DTS_NONE, "ma 14. jouluta 2026"},
      {"fi", DTS_NONE, DTS_SHORT, "18.56"},
  };
  struct tm tm = sampleTm();
  for (const Case& c : cases) {
    // Sets the locale for one case; the LocaleSetter without a name inside formatDateTime has to
    // pick it up.
    LocaleSetter s(c.locale);
    plat::DString out;
    EXPECT_TRUE(formatDateTime(out, c.date, c.time, tm));
    EXPECT_STREQ(out.c_str(), c.out) << c.locale << " " << c.date << "/" << c.time;
  }
  plat::DString out;
  EXPECT_FALSE(formatDateTime(out, DTS_NONE, DTS_NONE, tm));
  EXPECT_TRUE(out.empty());
  EXPECT_STREQ(formatDateTimeOrError(DTS_NONE, DTS_NONE, tm), "<date error>");
}

TEST_F(DateTimeFormatTest, FormatReshaping) {
  LocaleSetter en("en");
  struct Case {
    const char* in;
    int op;  // 0 remove time, 1 remove zone, 2 remove seconds, 3 add seconds
    const char* out;
    bool result;
  } cases[] = {
      {"%a %d %b %Y %r %Z", 0, "%a %d %b %Y", true},
      {"%a %b %e %H:%M:%S %Y", 0, "%a %b %e %Y", true},
      {"%Y-%m-%dT%H:%M:%S", 0, "%Y-%m-%d", true},
      {"%H:%M:%S %Z", 1, "%H:%M:%S", true},
      {"%H:%M, %a", 0, "%a", true},
      {"%a %d %b %Y %T %Z", 1, "%a %d %b %Y %T", true},
      {"%H:%M:%S", 2, "%H:%M", true},
      {"%I:%M:%S %p", 2, "%I:%M %p", true},
      {"%T", 2, "%R", true},
      {"%H.%M", 3, "%H.%M.%S", true},
      {"%l:%M %p", 3, "%l:%M:%S %p", true},
      {"%R", 3, "%R:%S", true},
      {"%M", 3, "%M", false},
  };
  for (const Case& c : cases) {
    plat::DString f;
    f.append(c.in);
    // Only addSeconds reports a result, so the other operations keep true, as their rows expect.
    // In the "%M" row it reports false and must leave the format as it was.
    bool result = true;
    if (c.op < 2)
      removeFormatFields(f, CODESET_UTF8, c.op == 1);
    else if (c.op == 2)
      removeSeconds(f, CODESET_UTF8);
    else
      result = addSeconds(f);
    EXPECT_STREQ(f.c_str(), c.out) << c.in << " op " << c.op;
    EXPECT_EQ(result, c.result) << c.in;
  }
}

TEST_F(DateTimeFormatTest, RelativeDates) {
  LocaleSetter de("de");
  // Read once, so that the days tested are all counted from the same moment.
  plat::Time now = plat::getTime();
  constexpr plat::Time kDay = plat::kTimeUnitsPerSec * 86400;
  struct tm tm;
  plat::timeToLocalTm(tm, now - kDay);
  EXPECT_STREQ(formatRelativeDate(tm), "gestern");
  plat::timeToLocalTm(tm, now + kDay);
  EXPECT_STREQ(formatRelativeDate(tm), "morgen");
  plat::timeToLocalTm(tm, now);
  // The text for today depends on when the test runs, so the expected one is produced with
  // formatDateTime.
  plat::DString time;
  formatDateTime(time, DTS_NONE, DTS_SHORT, tm);
  EXPECT_STREQ(formatRelativeDate(tm), time.c_str());
  plat::timeToLocalTm(tm, now - 10 * kDay);
  plat::DString date;
  formatDateTime(date, DTS_SHORT, DTS_NONE, tm);
  EXPECT_STREQ(formatRelativeDate(tm), date.c_str());
  // Ten characters as in "14.12.2026"; without this, two empty texts would pass the comparison
  // above.
  EXPECT_EQ(strlen(date.c_str()), 10u);

  // Year or month at the end of the int range: an error text, no overflow.
  for (int field : {0, 1}) {
    // Adding 1900 to such a year, or 1 to such a month, would not fit in an int.
    struct tm bad = sampleTm();
    (field == 0 ? bad.tm_year : bad.tm_mon) = INT_MAX;
    EXPECT_STREQ(formatRelativeDate(bad), "<date error>") << field;
  }
}

}  // namespace
}  // namespace loc
