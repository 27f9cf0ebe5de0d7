// Dates and times in the calling thread's locale, at four levels of detail
// that work the same in every locale: the locale's own formats (nl_langinfo)
// reshaped by adding or removing seconds, time zone, or the date or time.
//
//   plat::DString s;
//   loc::formatDateTime(s, loc::DTS_SHORT, loc::DTS_NONE, tm);   // 14.12.2026 in German
#pragma once

#include <ctime>

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/String.h"

namespace loc {

// Level of detail of the date part and of the time part.
enum DateTimeStyle { DTS_SHORT = 0, DTS_MEDIUM = 1, DTS_LONG = 2, DTS_NONE = 3 };

// The text of a broken-down local time; false (out empty) when both styles
// are DTS_NONE.
bool formatDateTime(plat::DString& out, int dateStyle, int timeStyle, const struct tm& tm);
// The same, or "<date error>".
plat::String formatDateTimeOrError(int dateStyle, int timeStyle, const struct tm& tm);
// The short time for today, "yesterday" or "tomorrow", else the short date.
plat::String formatRelativeDate(const struct tm& tm);

// Operations on a UTF-8 strftime format.
void formatTime(plat::DString& out, int timeStyle, const struct tm& tm, Codeset codeset);
bool strftimeLocale(plat::DString& out, const char* format, const struct tm& tm, Codeset codeset);
// Removes the time conversions (with zoneOnly only the zone) together with
// their separators: "%a %b %e %H:%M:%S %Y" -> "%a %b %e %Y".
void removeFormatFields(plat::DString& format, Codeset codeset, bool zoneOnly);
// "%H:%M:%S" -> "%H:%M", "%I:%M:%S %p" -> "%I:%M %p".
void removeSeconds(plat::DString& format, Codeset codeset);
// "%R" -> "%R:%S", "%H.%M" -> "%H.%M.%S"; false when it cannot tell how.
bool addSeconds(plat::DString& format);

// The locale's nl_langinfo text in UTF-8.
plat::String langInfo(int item, Codeset codeset);

}  // namespace loc
