/*
 * Turns a broken-down time into text by rewriting the locale's strftime formats first and
 * expanding them last. formatDateTime picks the formats, has seconds and zone added or removed
 * according to the styles, and passes the result to strftimeLocale. The rewriting works on byte
 * offsets in UTF-8 text, with conversions such as "%H" as the units. The formats come from
 * nl_langinfo, which answers for the current locale, so functions that call langInfo need the
 * right locale set by their caller; formatDateTime does this with its LocaleSetter.
 */
#include "kqcore/base/loc/DateTimeFormat.h"

#include <langinfo.h>
#include <wctype.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Utf8.h"

namespace loc {

namespace {

// The value is never read. Initializing the constant runs registerTranslations(), and the comma
// operator supplies the true.
[[maybe_unused]] const bool dateTimeFormatRegistered = (registerTranslations(), true);

bool has(const plat::DString& f, const char* s) {
  return strstr(f.c_str(), s) != nullptr;
}

// "%T" and "%r" count because they stand for a whole time with seconds. "%X" is not looked into,
// so formatDateTime replaces it before asking.
bool hasSeconds(const plat::DString& f) {
  return has(f, "%T") || has(f, "%r") || has(f, "%S") || has(f, "%OS");
}

bool hasZone(const plat::DString& f) {
  return has(f, "%Z") || has(f, "%z");
}

// The new text is copied before out changes, so text may point into out itself.
void setText(plat::DString& out, const char* text) {
  if (out.c_str() == text) return;
  plat::DString copy;
  copy.append(text);
  out = std::move(copy);
}

// The character at p: its code point (-1 when invalid) and byte length.
int charAt(const char* p, int* len) {
  unsigned char lead = static_cast<unsigned char>(*p);
  // At the end of the string the length is 0, which the scanning loops take as their signal to
  // stop.
  if (lead < 0x80) {
    *len = lead ? 1 : 0;
    return lead;
  }
  const char* q = p + 1;
  int cp = plat::utf8DecodeNext(lead, &q, 4);
  *len = int(q - p);
  return cp;
}

// Like the two tests below, this uses the narrow function for ASCII and the wide one above it, and
// an invalid character (-1) belongs to no class.
bool isLetterCp(int cp) {
  return cp >= 0 && (cp < 0x80 ? std::isalpha(cp) != 0 : iswalpha(cp));
}
bool isPunctCp(int cp) {
  return cp >= 0 && (cp < 0x80 ? std::ispunct(cp) != 0 : iswpunct(cp));
}
bool isSpaceCp(int cp) {
  return cp >= 0 && (cp < 0x80 ? std::isspace(cp) != 0 : iswspace(cp));
}

// Byte offsets, with end one past the conversion. The letter is the one after a modifier: "%OS" at
// offset 0 gives start 0, end 3 and 'S'.
struct Conversion {
  int start;
  int end;
  char letter;
};

// "%", an optional "E" or "O", a letter; an S conversion takes a letter
// right after it along (a unit sign of some locales).
std::vector<Conversion> scanConversions(const char* f) {
  std::vector<Conversion> out;
  int n = int(strlen(f));
  for (int i = 0; i < n; i++) {
    if (f[i] != '%') continue;
    int j = i + 1;
    // Skips both signs, so that "%%H" is not mistaken for the hour.
    if (f[j] == '%') {
      i = j;
      continue;
    }
    if (f[j] == 'E' || f[j] == 'O') j++;
    // Also ends a lone "%" at the end of the format. Flags and widths are not understood, so "%-d"
    // yields no conversion.
    if (!std::isalpha(static_cast<unsigned char>(f[j]))) continue;
    Conversion c{i, j + 1, f[j]};
    if (c.letter == 'S') {
      int len;
      if (isLetterCp(charAt(f + c.end, &len))) c.end += len;
    }
    out.push_back(c);
    // The loop's own increment then lands exactly on c.end.
    i = c.end - 1;
  }
  return out;
}

bool isTimeLetter(char c) {
  // strchr would find the terminating zero as well, so a zero letter has to be ruled out first.
  return c && strchr("HIMPRSTXklpr", c);
}

// Weight of the separator run next to a span: 1 per blank, 2 per
// punctuation character; *edge receives the far end of the run.
int beforeRun(const char* f, int start, int* edge) {
  int weight = 0;
  int pos = start;
  // A full stop counts as a separator only directly beside the span. In "%e. %H:%M" the blank is
  // taken, but the stop belongs to the day and stays. A closing bracket ends the run too, since
  // its partner lies further left.
  bool nearest = true;
  while (pos > 0) {
    const char* p = f + pos;
    plat::utf8BackToCharStart(&p, f);
    int len;
    int cp = charAt(p, &len);
    if (isSpaceCp(cp)) {
      weight += 1;
    } else if (isPunctCp(cp) && cp != ')' && cp != '%' && (cp != '.' || nearest)) {
      weight += 2;
    } else {
      break;
    }
    pos = int(p - f);
    nearest = false;
  }
  *edge = pos;
  return weight;
}

// The mirror image of beforeRun. An opening bracket ends the run because it belongs to the text
// that stays, and "%" because another conversion begins there.
int afterRun(const char* f, int end, int* edge) {
  int weight = 0;
  int pos = end;
  while (f[pos]) {
    int len;
    int cp = charAt(f + pos, &len);
    if (len <= 0) break;
    if (isSpaceCp(cp))
      weight += 1;
    else if (isPunctCp(cp) && cp != '(' && cp != '%')
      weight += 2;
    else
      break;
    pos += len;
  }
  *edge = pos;
  return weight;
}

// Whether the text between two spans lets them merge.
bool joinsSpans(const char* from, const char* to) {
  // Spans merge across blanks and punctuation, across nothing at all, or across exactly one
  // letter, as in "%Hh%M". A "%" in between means a conversion that stays, so " %d " keeps its
  // neighbours apart.
  int n = 0;
  bool onlySeparators = true;
  int letters = 0;
  for (const char* p = from; p < to;) {
    int len;
    int cp = charAt(p, &len);
    if (len <= 0) break;
    n++;
    if (cp == '%' || !(isSpaceCp(cp) || isPunctCp(cp))) onlySeparators = false;
    if (isLetterCp(cp)) letters++;
    p += len;
  }
  return onlySeparators || (n == 1 && letters == 1);
}

// The result is still a strftime format, with "%Z" waiting to be expanded, so this has to run
// before strftimeLocale.
plat::String timeZoneJoin(const char* timeText) {
  const char* sep =
      Localize::instance().translate("loc_timezone_separator", PLAT_SRC_PATH, __LINE__, true);
  plat::DString joined = formatWith(sep, timeText, "%Z");
  return plat::String(joined.c_str());
}

// Joins two finished texts, unlike timeZoneJoin, so it runs after strftimeLocale.
plat::String dateTimeJoin(const char* date, const char* time) {
  const char* sep =
      Localize::instance().translate("loc_timedate_separator", PLAT_SRC_PATH, __LINE__, true);
  plat::DString joined = formatWith(sep, date, time);
  return plat::String(joined.c_str());
}

// Puts "<time> %Z" in place of the time conversions of a format.
void insertTimeZone(plat::DString& format) {
  // The stretch from the first to the last time conversion is treated as one piece: in "%a %d %b
  // %Y %T" it is "%T", which becomes "%T %Z" if the separator is a blank. Without a time
  // conversion the format stays as it is.
  std::vector<Conversion> convs = scanConversions(format.c_str());
  int first = -1;
  int last = -1;
  for (const Conversion& c : convs) {
    if (!strchr("HIMPRTklprS", c.letter)) continue;
    if (first < 0) first = c.start;
    last = c.end;
  }
  if (first < 0) return;
  std::string part(format.c_str() + first, last - first);
  plat::String zoned = timeZoneJoin(part.c_str());
  format.replaceAll(part.c_str(), zoned);
}

}  // namespace

plat::String langInfo(int item, Codeset codeset) {
  const char* s = nl_langinfo(nl_item(item));
  if (!s) s = "";
  return codeset == CODESET_UTF8 ? plat::fixUtf8(s) : plat::latin1ToUtf8(s, -1);
}

// In a locale that is not UTF-8 the format is converted to Latin-1 first, because strftime adds
// names in the locale's encoding. The mixed result can then be converted back in one step;
// converting only the names would need to know where they are.
bool strftimeLocale(plat::DString& out, const char* format, const struct tm& tm, Codeset codeset) {
  plat::DString result;
  bool ok;
  if (codeset == CODESET_UTF8) {
    ok = plat::formatTm(result, format, tm);
  } else {
    plat::String f = plat::utf8ToLatin1(format);
    ok = plat::formatTm(result, f, tm);
    plat::String u = plat::latin1ToUtf8(result.c_str(), -1);
    result.clear();
    result.append(u);
  }
  out = std::move(result);
  return ok;
}

bool addSeconds(plat::DString& format) {
  if (has(format, "%R")) {
    format.replaceAll("%R", "%R:%S");
    return true;
  }
  const char* f = format.c_str();
  const char* m = strstr(f, "%M");
  // Three characters must precede "%M" so that m[-3] can be read: the hour conversion and one
  // separator.
  if (!m || m - f < 3) return false;
  char p = m[-1];
  if (m[-3] != '%' || !strchr("HIkl", m[-2]) || !std::ispunct(static_cast<unsigned char>(p)))
    return false;
  // The separator between hour and minute is used again before the seconds: "%H.%M" becomes
  // "%H.%M.%S". A letter in that place, as in "%Hh%M", is refused above and the format stays
  // unchanged.
  char replacement[] = {'%', 'M', p, '%', 'S', '\0'};
  format.replaceAll("%M", replacement);
  return true;
}

void removeSeconds(plat::DString& format, Codeset codeset) {
  format.replaceAll("%T", "%R");
  // "%r" hides its seconds, so it is replaced by the locale's written-out 12-hour format, where
  // the search below can find them.
  if (has(format, "%r")) {
    plat::String ampm = langInfo(T_FMT_AMPM, codeset);
    format.replaceAll("%r", ampm);
  }
  // Taken only now, because the replacements above may have moved the text.
  const char* f = format.c_str();
  const char* s = strstr(f, "%S");
  int convLen = 2;
  if (!s) {
    s = strstr(f, "%OS");
    convLen = 3;
  }
  if (!s) return;
  int start = int(s - f);
  int end = start + convLen;
  int len;
  if (isLetterCp(charAt(f + end, &len))) end += len;
  if (start > 0) {
    const char* p = f + start;
    plat::utf8BackToCharStart(&p, f);
    int cp = charAt(p, &len);
    // One separator before the seconds goes with them: in "%I:%M:%S %p" the piece cut out is
    // ":%S", leaving "%I:%M %p".
    if (isPunctCp(cp) || isSpaceCp(cp)) start = int(p - f);
  }
  std::string span(f + start, end - start);
  format.replaceAll(span.c_str(), nullptr);
}

void removeFormatFields(plat::DString& format, Codeset codeset, bool zoneOnly) {
  if (!zoneOnly) {
    // The ISO forms go first because their "T" is a letter, which beforeRun does not count as a
    // separator: removing just the time would leave "%Y-%m-%dT".
    for (const char* iso :
         {"%FT%H:%M:%S", "%FT%R:%S", "%FT%T", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%R:%S", "%Y-%m-%dT%T"})
      format.replaceAll(iso, "%Y-%m-%d");
    plat::String timeFormat = langInfo(T_FMT, codeset);
    // A locale may spell its time format out inside the date-and-time format. As "%X" it is a
    // single conversion and goes as a whole, whatever text it contains.
    if (!timeFormat.empty()) format.replaceAll(timeFormat, "%X");
  }
  const char* f = format.c_str();
  int n = int(strlen(f));

  struct Span {
    int start;
    int end;
  };
  std::vector<Span> spans;
  for (const Conversion& c : scanConversions(f)) {
    bool marked = c.letter == 'z' || c.letter == 'Z' || (!zoneOnly && isTimeLetter(c.letter));
    if (!marked) continue;
    if (!spans.empty() && joinsSpans(f + spans.back().end, f + c.start))
      spans.back().end = c.end;
    else
      spans.push_back({c.start, c.end});
  }
  for (Span& s : spans) {
    int beforeEdge, afterEdge;
    // Inside the format only the heavier separator run goes with the span, and the one after it on
    // a tie. In "%a %b %e %H:%M:%S %Y" both weigh 1, so the blank before "%Y" goes and "%a %b %e
    // %Y" remains. At either end of the format the run facing the rest goes in any case, so no
    // separator is left dangling.
    int before = beforeRun(f, s.start, &beforeEdge);
    int after = afterRun(f, s.end, &afterEdge);
    bool atStart = s.start == 0;
    bool atEnd = s.end == n;
    if (atEnd || before < after) s.start = beforeEdge;
    if (atStart || before >= after) s.end = afterEdge;
  }
  std::string out;
  int pos = 0;
  for (const Span& s : spans) {
    if (s.start > pos) out.append(f + pos, s.start - pos);
    // Neighbouring spans may both have claimed the run between them; pos never moves back, so
    // nothing is copied twice.
    if (s.end > pos) pos = s.end;
  }
  if (pos < n) out.append(f + pos, n - pos);
  setText(format, out.c_str());
}

void formatTime(plat::DString& out, int timeStyle, const struct tm& tm, Codeset codeset) {
  plat::DString format;
  format.append(langInfo(T_FMT, codeset));
  if (timeStyle == DTS_SHORT) {
    removeSeconds(format, codeset);
  } else if (!hasSeconds(format) && !addSeconds(format)) {
    // If there is no telling where the seconds belong, a plain 24-hour format replaces the
    // locale's own.
    setText(format, "%H:%M:%S");
  }
  // A zone is added for DTS_LONG alone; one that the locale's format already has is removed for
  // the short and medium styles.
  if (!hasZone(format)) {
    if (timeStyle == DTS_LONG) setText(format, timeZoneJoin(format.c_str()));
  } else if (timeStyle == DTS_SHORT || timeStyle == DTS_MEDIUM) {
    removeFormatFields(format, codeset, true);
  }
  strftimeLocale(out, format.c_str(), tm, codeset);
}

bool formatDateTime(plat::DString& out, int d, int t, const struct tm& tm) {
  if (d == DTS_NONE && t == DTS_NONE) {
    out.clear();
    return false;
  }
  // Must live until the end of the function: langInfo and strftimeLocale below both depend on the
  // locale it sets.
  LocaleSetter locale;
  Codeset cs = locale.state().codeset;
  if (d == DTS_NONE) {
    formatTime(out, t, tm, cs);
    return true;
  }
  plat::DString format;
  if (d == DTS_SHORT) {
    format.append(langInfo(D_FMT, cs));
    format.replaceAll("%A", "%a");
    format.replaceAll("%B", "%b");
    plat::DString date;
    strftimeLocale(date, format.c_str(), tm, cs);
    if (t == DTS_NONE) {
      out = std::move(date);
      return true;
    }
    plat::DString time;
    formatTime(time, t, tm, cs);
    setText(out, dateTimeJoin(date.c_str(), time.c_str()));
    return true;
  }

  format.append(langInfo(D_T_FMT, cs));
  if (t != DTS_NONE) {
    // Expanded so that the steps for seconds and zone can see inside them. Without a time this is
    // unnecessary, as removeFormatFields removes "%X" and "%r" whole.
    format.replaceAll("%X", langInfo(T_FMT, cs));
    format.replaceAll("%r", langInfo(T_FMT_AMPM, cs));
  }
  // Has to come before the names are exchanged, so that day and month names inside the date format
  // are changed too.
  format.replaceAll("%x", langInfo(D_FMT, cs));
  if (d == DTS_LONG) {
    // The forms with a full stop go first; otherwise "%a." would turn into "%A." and leave the
    // abbreviation's stop after a full name.
    format.replaceAll("%a.", "%A");
    format.replaceAll("%b.", "%B");
    format.replaceAll("%a", "%A");
    format.replaceAll("%b", "%B");
  } else {
    format.replaceAll("%A", "%a");
    format.replaceAll("%B", "%b");
  }

  if (t == DTS_NONE) {
    removeFormatFields(format, cs, false);
  } else if (t == DTS_SHORT) {
    removeSeconds(format, cs);
    // addSeconds changes the format when it succeeds, so the branches after this one can rely on
    // seconds being there. When it fails, date and time are formatted separately and joined as
    // finished texts.
    removeFormatFields(format, cs, true);
  } else if (!hasSeconds(format) && !addSeconds(format)) {
    plat::DString dateFormat = format;
    removeFormatFields(dateFormat, cs, false);
    plat::DString date;
    strftimeLocale(date, dateFormat.c_str(), tm, cs);
    plat::DString time;
    formatTime(time, t, tm, cs);
    setText(out, dateTimeJoin(date.c_str(), time.c_str()));
    return true;
  } else if (t == DTS_LONG) {
    if (!hasZone(format)) insertTimeZone(format);
  } else {
    removeFormatFields(format, cs, true);
  }
  strftimeLocale(out, format.c_str(), tm, cs);
  return true;
}

plat::String formatDateTimeOrError(int dateStyle, int timeStyle, const struct tm& tm) {
  plat::DString out;
  if (!formatDateTime(out, dateStyle, timeStyle, tm)) return plat::String("<date error>");
  return plat::String(out.c_str());
}

plat::String formatRelativeDate(const struct tm& tm) {
  constexpr plat::Time kDay = plat::kTimeUnitsPerSec * 86400;
  // Numbers the calendar day and ignores the time of day, so 23:00 and 01:00 the next morning are
  // one day apart. Negative times are rounded down: -1 gives day -1, where plain division would
  // give 0 and merge two days.
  auto dayNumber = [](const struct tm& t) {
    // Fields past the int range of year and month are no date at all.
    if (t.tm_year > INT_MAX - 1900 || t.tm_mon == INT_MAX) throw plat::Exception("invalid date");
    plat::Time v = plat::makeTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 0, 0, 0);
    return v >= 0 ? v / kDay : -((-v + kDay - 1) / kDay);
  };
  plat::Time days;
  try {
    struct tm today;
    plat::timeToLocalTm(today, plat::getTime());
    days = dayNumber(tm) - dayNumber(today);
  } catch (plat::Exception&) {
    return plat::String("<date error>");
  }
  if (days == -1) return plat::String(LOC_TRANSLATE("loc_time_yesterday"));
  if (days == 1) return plat::String(LOC_TRANSLATE("loc_time_tomorrow"));
  // Exactly one of the two styles is DTS_NONE: today shows the time, any other day the date.
  return formatDateTimeOrError(days == 0 ? DTS_NONE : DTS_SHORT, days == 0 ? DTS_SHORT : DTS_NONE,
                               tm);
}

}  // namespace loc
