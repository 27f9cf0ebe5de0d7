/*
 * Reads and prints HTTP dates. parseHttpDate picks the form from the punctuation, cuts the text
 * into tokens, builds an instant and prints it again with format; the text is accepted only if
 * both are identical. This last comparison catches what the lenient steps before it let through.
 */
#include "kqcore/base/http/HttpDate.h"

#include <cstring>
#include <ctime>

#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/Exception.h"

namespace http {

namespace {

const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum Form { kRfc1123, kRfc850, kAsctime };

// Wholly unsigned decimal, at most 9 digits.
bool digits(const char* text, int* out) {
  // Nine digits at most keep v within an int: 999999999 is below 2147483647.
  if (!text || !*text || std::strlen(text) > 9) return false;
  int v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return true;
}

plat::String format(Form form, plat::Time t) {
  struct tm tm;
  plat::timeToTm(tm, t);
  char day3[4] = {};
  // The fourth byte stays zero and ends the string.
  std::memcpy(day3, kDays[tm.tm_wday], 3);
  const char* month = kMonths[tm.tm_mon];
  switch (form) {
    case kRfc1123:
      return plat::String::format("%s, %02d %s %04d %02d:%02d:%02d GMT", day3, tm.tm_mday, month,
                                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    case kRfc850:
      return plat::String::format("%s, %02d-%s-%02d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                                  tm.tm_mday, month, (tm.tm_year + 1900) % 100, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec);
    case kAsctime:
      return plat::String::format("%s %s %2d %02d:%02d:%02d %04d", day3, month, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  }
  return plat::String();
}

}  // namespace

bool parseHttpDate(plat::Time& out, const char* text) {
  if (!text) return false;
  plat::String copy(text);
  char* c = copy.data();
  Form form;
  char *day, *month, *year, *hour, *minute, *second;
  if (std::strchr(text, ',')) {
    // Of the two forms with a comma only RFC 850 has hyphens.
    form = std::strchr(text, '-') ? kRfc850 : kRfc1123;
    char sep = form == kRfc850 ? '-' : ' ';
    // The weekday is dropped here; format works it out from the instant, so a wrong one fails the
    // comparison below.
    plat::strTok(&c, ' ');
    day = plat::strTok(&c, sep);
    month = plat::strTok(&c, sep);
    year = plat::strTok(&c, ' ');
    hour = plat::strTok(&c, ':');
    minute = plat::strTok(&c, ':');
    second = plat::strTok(&c, ' ');
  } else {
    form = kAsctime;
    plat::strTok(&c, ' ');
    month = plat::strTok(&c, ' ');
    while (c && *c == ' ') c++;
    day = plat::strTok(&c, ' ');
    hour = plat::strTok(&c, ':');
    minute = plat::strTok(&c, ':');
    second = plat::strTok(&c, ' ');
    year = c;
  }
  int y, d, h, m, s;
  // A null token is refused by digits; month is tested here because strcmp needs a string.
  if (!digits(year, &y) || !digits(day, &d) || !digits(hour, &h) || !digits(minute, &m) ||
      !digits(second, &s) || !month)
    return false;
  int mon = 0;
  while (mon < 12 && std::strcmp(kMonths[mon], month) != 0) mon++;
  if (mon == 12) return false;
  // Two-digit years belong to the 1900s: 94 becomes 1994. A four-digit 0094 does too, but then
  // fails the comparison.
  if (y < 100) y += 1900;
  plat::Time t;
  if (!plat::makeTimeNoThrow(t, y, mon + 1, d, h, m, s)) return false;
  // Refuses a missing leading zero, a wrong weekday or trailing text; out is written only after
  // this.
  if (std::strcmp(format(form, t).c_str(), text) != 0) return false;
  out = t;
  return true;
}

plat::Time parseHttpDateOrThrow(const char* text) {
  plat::Time t;
  if (!parseHttpDate(t, text)) throw plat::ExceptionFmt("invalid HTTP date (%s)", text);
  return t;
}

plat::String formatHttpDate(plat::Time t) {
  return format(kRfc1123, t);
}

}  // namespace http
