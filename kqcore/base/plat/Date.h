// Calendar dates and time texts for plat::Time values (100-ns units since
// 1601-01-01 00:00 UTC), in the proleptic Gregorian calendar.
//
// Log lines: ISO-8601 UTC time with milliseconds, e.g.
//     plat::DString s;
//     plat::formatIso8601Utc(s, plat::getTime(), true);  // 2026-12-14T18:56:53.123Z
#pragma once

#include <ctime>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Time.h"

namespace plat {

// ---- ISO-8601 texts ----

// out = "YYYY-MM-DDThh:mm:ss[.mmm]Z" for `t` in UTC. Always true.
bool formatIso8601Utc(DString& out, Time t, bool withMs);
// out = "YYYY-MM-DDThh:mm:ss[.mmm]" from the broken-down time; the
// milliseconds come from `t`. False with "<date error>" when the year cannot
// be represented.
bool formatIso8601(DString& out, const struct tm& tm, Time t, bool withMs);
// The text of formatIso8601 for a broken-down local time (timeToLocalTm of
// `t`) followed by its offset from UTC, "+hh:mm" or "-hh:mm".
DString formatIso8601Local(const struct tm& local, Time t, bool withMs);

// Reads "YYYY-MM-DDThh:mm:ss", optionally ".fraction" (1 to 12 digits), then
// optionally "Z" or an offset "+hh:mm", "+hhmm" or "+hh" ("-" likewise; "-00"
// refused). No offset means UTC. The output is unchanged on failure.
bool parseIso8601NoThrow(Time& out, const char* text);
// Throws Exception "invalid date (%s)".
Time parseIso8601(const char* text);

// ---- Dates ----

// Month 1-12, day 1 to the month's length, hour 0-23, minute 0-59, second
// 0-60 (a leap second); any year.
bool isValidDateTime(int year, int month, int day, int hour, int minute, int second);
// As isValidDateTime with the year in -1000000..1000000 and the result in the
// Time range. Second 60 is the first second of the next minute.
bool makeTimeNoThrow(Time& out, int year, int month, int day, int hour, int minute, int second);
// Throws Exception "invalid date (%04d-%02d-%02dT%02d:%02d:%02d)".
Time makeTime(int year, int month, int day, int hour, int minute, int second);
bool isLeapYear(long long year);

// ---- Broken-down times ----

// From a broken-down UTC time; throws as makeTime.
Time timeFromTm(const struct tm& tm);
// Whole seconds since 1601-01-01 of a broken-down UTC time of any year.
long long tmToSeconds(const struct tm& tm);
// UTC: daylight flag 0, offset 0, zone "UTC".
void timeToTm(struct tm& out, Time t);
// Local time of the whole second (toward minus infinity); UTC when the system
// cannot convert it.
void timeToLocalTm(struct tm& out, Time t);

// strftime appended to `out`, with "%Y" always four digits (or more, with a
// sign for negative years). False with "<date error>" appended when the year
// cannot be represented or the result is empty or longer than 2047 bytes.
bool formatTm(DString& out, const char* format, const struct tm& tm);

// "Dec 14 2026" (also "Dec  4 2026"): month name as in the compiler's
// __DATE__, day 1-31, year 1-9999. The outputs change only on success.
bool parseBuildDate(int& year, int& month, int& day, const char* text);

}  // namespace plat
