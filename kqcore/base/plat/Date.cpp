/*
 * Converts between Time values, calendar fields and date texts. Both directions pass through a day
 * count: daysFromCivil and civilFromDays count from 1970, and their callers shift the result to
 * the 1601 origin. Divisions of possibly negative values go through floorDiv, so times before 1601
 * fall in the right day and second. The parsers cut up a private copy of the text and write their
 * outputs only after the last check; the throwing functions wrap the ones that return false.
 */
#include "kqcore/base/plat/Date.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/String.h"

namespace plat {

namespace {

constexpr int64_t kSecsPerDay = 86400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;
constexpr int64_t kSecs1601To1970 = kDays1601To1970 * kSecsPerDay;
// 146097 days, the length of a full Gregorian leap-year cycle, times 86400.
constexpr int64_t kSecsPer400Years = 12622780800LL;
// tm_year + 1900 must fit in an int.
constexpr int kMaxTmYear = 2147481747;

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward minus infinity, where the built-in division rounds toward zero. floorDiv(-1,
// 86400) is -1 and floorMod gives 86399, so one second before an origin is the last second of the
// previous day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

int64_t floorMod(int64_t a, int64_t b) {
  return a - floorDiv(a, b) * b;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year of the era. On the era's last
  // day, doe 146096, it is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be
  // 400, a year too far.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March. For doy 306 it is 1532 / 153 = 10, which becomes January, and
  // the day is 306 - 306 + 1 = 1.
  int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// The month must already be known to be 1 to 12, as it indexes the table.
int monthLength(long long year, int month) {
  static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (month == 2 && isLeapYear(year)) ? 29 : lengths[month - 1];
}

bool yearRepresentable(const struct tm& tm) {
  return tm.tm_year <= kMaxTmYear;
}

// A whole unsigned decimal number, as the integer reader takes it.
bool wholeUInt(const char* text, unsigned& out) {
  const char* cursor = text;
  return strToUInt(out, &cursor, 10) && *cursor == '\0';
}

// An empty range is refused, so digitsValue is not handed a missing number.
bool allDigits(const char* begin, const char* end) {
  if (begin == end) return false;
  for (const char* p = begin; p < end; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

int digitsValue(const char* begin, const char* end) {
  int v = 0;
  for (const char* p = begin; p < end; p++) v = v * 10 + (*p - '0');
  return v;
}

}  // namespace

bool isLeapYear(long long year) {
  // Only remainders of zero are tested, so negative years work too. 2000 is a leap year, 1900 is
  // not.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool isValidDateTime(int year, int month, int day, int hour, int minute, int second) {
  // Has to come before the day test, which looks the month up in a table.
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > monthLength(year, month)) return false;
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

bool makeTimeNoThrow(Time& out, int year, int month, int day, int hour, int minute, int second) {
  if (year < -1000000 || year > 1000000) return false;
  if (!isValidDateTime(year, month, day, hour, minute, second)) return false;
  int64_t days = daysFromCivil(year, month, day) + kDays1601To1970;
  if (days < -10675200 || days > 10675199) return false;
  int64_t t;
  int64_t dayPart = int64_t(hour) * 36000000000LL + int64_t(minute) * 600000000LL +
                    int64_t(second) * kTimeUnitsPerSec;
  // The day limits alone do not rule out overflow. Day 10675199 has room only up to 02:48:05,
  // after which the addition overflows, and day -10675200 already overflows the product.
  if (__builtin_mul_overflow(days, int64_t(864000000000LL), &t)) return false;
  if (__builtin_add_overflow(t, dayPart, &t)) return false;
  out = t;
  return true;
}

Time makeTime(int year, int month, int day, int hour, int minute, int second) {
  Time t;
  if (!makeTimeNoThrow(t, year, month, day, hour, minute, second))
    throw Exception(0, "invalid date (%04d-%02d-%02dT%02d:%02d:%02d)", year, month, day, hour,
                    minute, second);
  return t;
}

Time timeFromTm(const struct tm& tm) {
  // Clamping keeps the additions of 1900 and 1 from overflowing. The clamped values are still far
  // outside what makeTime accepts, so it throws.
  int year = (tm.tm_year > kMaxTmYear ? kMaxTmYear : tm.tm_year) + 1900;
  int month = tm.tm_mon == INT_MAX ? INT_MAX : tm.tm_mon + 1;
  return makeTime(year, month, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

long long tmToSeconds(const struct tm& tm) {
  int64_t year = int64_t(tm.tm_year) + 1900;
  int64_t mon = tm.tm_mon;
  // Months outside 0 to 11 carry into the year: 12 is January of the next year, -1 December of the
  // one before.
  year += floorDiv(mon, 12);
  mon = floorMod(mon, 12);
  // Moves the year into 1601 to 2000 and adds the removed cycles back as seconds. 2026 becomes
  // 1626 plus one cycle, with the same calendar.
  int64_t cycles = floorDiv(year - 1601, 400);
  year -= cycles * 400;
  int64_t days = daysFromCivil(year, mon + 1, 1) + kDays1601To1970 + (int64_t(tm.tm_mday) - 1);
  return days * kSecsPerDay + int64_t(tm.tm_hour) * 3600 + int64_t(tm.tm_min) * 60 + tm.tm_sec +
         cycles * kSecsPer400Years;
}

void timeToTm(struct tm& out, Time t) {
  // For t = -1 this gives second -1, day -1 and remainder 86399, so the result is 1600-12-31
  // 23:59:59.
  int64_t secs = floorDiv(t, kTimeUnitsPerSec);
  int64_t days = floorDiv(secs, kSecsPerDay);
  int64_t rem = secs - days * kSecsPerDay;
  int64_t y;
  int m, d;
  civilFromDays(days - kDays1601To1970, y, m, d);
  out = {};
  out.tm_sec = int(rem % 60);
  out.tm_min = int(rem / 60 % 60);
  out.tm_hour = int(rem / 3600);
  out.tm_mday = d;
  out.tm_mon = m - 1;
  out.tm_year = int(y - 1900);
  // 1601-01-01 was a Monday.
  out.tm_wday = int(floorMod(days + 1, 7));
  out.tm_yday = int(days - (daysFromCivil(y, 1, 1) + kDays1601To1970));
  out.tm_isdst = 0;
  out.tm_gmtoff = 0;
  out.tm_zone = "UTC";
}

void timeToLocalTm(struct tm& out, Time t) {
  static std::once_flag tzOnce;
  // localtime_r is not required to read the time zone settings itself, so tzset runs once before
  // the first use.
  std::call_once(tzOnce, [] { tzset(); });
  time_t secs = time_t(floorDiv(t, kTimeUnitsPerSec) - kSecs1601To1970);
  struct tm local;
  if (localtime_r(&secs, &local)) {
    out = local;
  } else {
    timeToTm(out, t);
  }
}

bool formatIso8601(DString& out, const struct tm& tm, Time t, bool withMs) {
  out.clear();
  if (!yearRepresentable(tm)) {
    out.append("<date error>");
    return false;
  }
  out.appendf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec);
  // struct tm has no fraction. Rounding down matches the seconds of timeToTm, so t = -1 shows .999
  // after second 59.
  if (withMs) out.appendf(".%03d", int(floorMod(floorDiv(t, kTimeUnitsPerMs), 1000)));
  return true;
}

bool formatIso8601Utc(DString& out, Time t, bool withMs) {
  struct tm tm;
  timeToTm(tm, t);
  if (!formatIso8601(out, tm, t, withMs)) return false;
  out.append("Z");
  return true;
}

DString formatIso8601Local(const struct tm& local, Time t, bool withMs) {
  DString out;
  if (!formatIso8601(out, local, t, withMs)) return out;
  // Reading the local fields as if they were UTC and subtracting the true time leaves the offset.
  // 5400 seconds print as +01:30; the sign is written separately so that both fields stay
  // positive.
  long long offSecs = tmToSeconds(local) - floorDiv(t, kTimeUnitsPerSec);
  // clang-format off
  PLAT_ASSERT(offSecs < 365*86400 && offSecs > -365*86400);
  // clang-format on
  long long a = offSecs < 0 ? -offSecs : offSecs;
  out.appendf("%c%02d:%02d", offSecs >= 0 ? '+' : '-', int(a / 3600), int(a / 60 % 60));
  return out;
}

bool parseIso8601NoThrow(Time& out, const char* text) {
  if (!text) return false;
  String copy(text);
  char* p = copy.data();

  char* parts[6];
  const char* ends = "--T::";
  // Each separator is overwritten with a NUL, which leaves the five leading fields as strings of
  // their own inside the copy.
  for (int i = 0; i < 5; i++) {
    parts[i] = p;
    char* sep = strchr(p, ends[i]);
    if (!sep) return false;
    *sep = '\0';
    p = sep + 1;
  }
  parts[5] = p;
  // The seconds end at the first of these characters. It is kept in ender, because the NUL written
  // over it makes seconds a string too.
  char* sep = strpbrk(p, ".Z+-");
  char ender = sep ? *sep : '\0';
  if (sep) {
    *sep = '\0';
    p = sep + 1;
  } else {
    p += strlen(p);
  }
  for (int i = 3; i < 6; i++)
    if (strlen(parts[i]) != 2) return false;

  int values[6];
  for (int i = 0; i < 6; i++) {
    unsigned v;
    // The upper bound also makes the conversion to int below lossless.
    if (!wholeUInt(parts[i], v) || v > 1000000) return false;
    values[i] = int(v);
  }
  if (values[0] < 1 || values[0] > 9999) return false;
  Time t;
  if (!makeTimeNoThrow(t, values[0], values[1], values[2], values[3], values[4], values[5]))
    return false;

  if (ender == '.') {
    char* fracEnd = strpbrk(p, "Z+-");
    const char* end = fracEnd ? fracEnd : p + strlen(p);
    int digits = int(end - p);
    // At most 12 digits keep the value below 10^12, well inside 64 bits.
    if (digits < 1 || digits > 12 || !allDigits(p, end)) return false;
    int64_t fraction = 0;
    for (const char* q = p; q < end; q++) fraction = fraction * 10 + (*q - '0');
    // fraction x 10^7 / 10^digits without overflow.
    if (digits >= 7) {
      // Digits finer than 100 ns are cut off, not rounded: .123456789 becomes 1234567 units.
      // Shorter fractions are scaled up below, so .5 becomes 5000000.
      for (int i = 7; i < digits; i++) fraction /= 10;
    } else {
      for (int i = digits; i < 7; i++) fraction *= 10;
    }
    t += fraction;
    // What follows the fraction takes over as ender, so the zone code below works the same with or
    // without a fraction.
    ender = fracEnd ? *fracEnd : '\0';
    p = fracEnd ? fracEnd + 1 : p + digits;
  }

  if (ender == 'Z') {
    if (*p) return false;
  } else if (ender == '+' || ender == '-') {
    const char* e = p + strlen(p);
    int hours, minutes = 0;
    size_t len = size_t(e - p);
    if (len == 5 && p[2] == ':' && allDigits(p, p + 2) && allDigits(p + 3, e)) {
      hours = digitsValue(p, p + 2);
      minutes = digitsValue(p + 3, e);
    } else if (len == 4 && allDigits(p, e)) {
      int v = digitsValue(p, e);
      hours = v / 100;
      minutes = v % 100;
    } else if (len == 2 && allDigits(p, e)) {
      hours = digitsValue(p, e);
    } else {
      return false;
    }
    if (ender == '-' && hours == 0 && minutes == 0) return false;
    Time offset = (int64_t(hours) * 60 + minutes) * 60 * kTimeUnitsPerSec;
    // A positive offset means the local clock is ahead of UTC, so it is subtracted: 12:00+02:00 is
    // 10:00 UTC.
    t += ender == '+' ? -offset : offset;
  }
  // An offset (or a leap second) can carry the time out of the years the
  // texts hold, and formatted it would not read back.
  static const Time first = makeTime(1, 1, 1, 0, 0, 0);
  static const Time end = makeTime(10000, 1, 1, 0, 0, 0);
  // For example, 0001-01-01T00:00:00+01:00 is an hour before the first accepted time and is
  // refused.
  if (t < first || t >= end) return false;
  out = t;
  return true;
}

Time parseIso8601(const char* text) {
  Time t;
  // A null pointer must not reach %s, so an empty text is shown for it.
  if (!parseIso8601NoThrow(t, text)) throw Exception(0, "invalid date (%s)", text ? text : "");
  return t;
}

bool formatTm(DString& out, const char* format, const struct tm& tm) {
  if (!format) format = "";
  // "%Y" becomes the year itself, so that years below 1000 keep four digits.
  DString fmt;
  bool ok = true;
  for (const char* p = format; *p; p++) {
    // The pair is copied as a unit; otherwise the second % of "%%Y" would be taken for the start
    // of a year.
    if (p[0] == '%' && p[1] == '%') {
      fmt.append(p, 2);
      p++;
    } else if (p[0] == '%' && p[1] == 'Y') {
      if (!yearRepresentable(tm)) {
        ok = false;
        break;
      }
      // Digits and a sign mean nothing special to strftime, so it copies them as they are.
      fmt.appendf("%04d", tm.tm_year + 1900);
      p++;
    } else {
      fmt.append(p, 1);
    }
  }
  if (ok) {
    int len = out.length();
    out.reserve(len + 16);
    for (;;) {
      size_t n = strftime(out.data() + len, size_t(out.capacity() - len), fmt.c_str(), &tm);
      if (n > 0) return true;
      // After returning 0, strftime leaves the buffer contents unspecified, so the old end of the
      // text is set again.
      out.data()[len] = '\0';
      // A result of 0 means either too little room or an empty result, which cannot be told apart.
      // The buffer is therefore doubled only until its capacity passes 1024, and then the attempt
      // counts as failed.
      if (out.capacity() > 1024) break;
      out.reserve(out.capacity() * 2);
    }
  }
  out.append("<date error>");
  return false;
}

bool parseBuildDate(int& year, int& month, int& day, const char* text) {
  if (!text) return false;
  String copy(text);
  char* cursor = copy.data();
  char* parts[3];
  int n = 0;
  while (char* tok = strTok(&cursor, ' ', true)) {
    // Stops a fourth word before it could be stored past the end of parts.
    if (n == 3) return false;
    parts[n++] = tok;
  }
  if (n != 3) return false;
  int m = 0;
  for (int i = 0; i < 12; i++)
    if (!strcmp(parts[0], kMonthNames[i])) m = i + 1;
  unsigned d, y;
  // m stays 0 when no month name matched; the match is case-sensitive. The day is not compared
  // with the month's length, so "Feb 30 2026" is accepted.
  if (!m || !wholeUInt(parts[1], d) || d < 1 || d > 31) return false;
  if (!wholeUInt(parts[2], y) || y < 1 || y > 9999) return false;
  year = int(y);
  month = m;
  day = int(d);
  return true;
}

}  // namespace plat
