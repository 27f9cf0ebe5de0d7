/*
 * Holds the process-wide mode, converts it to and from its names and its localised label, and
 * splits X display names. Names are matched without regard to case, and null matches none.
 */
#include "libs/score/ServerMode.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/score/ScoreTranslations.h"

namespace score {

namespace {

ServerMode currentMode = kModeUser;
// In the order of the enum values: modeName indexes this array and parseMode casts the index back.
const char* const kNames[] = {"user", "service", "virtual"};

// The whole text as one decimal int (leading blanks and a sign allowed).
bool wholeInt(const char* text, int& out) {
  if (!*text) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // "3x" fails because the end stops at the x. Where long has 64 bits, 99999999999 converts and is
  // caught by the int range.
  if (end == text || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = int(v);
  return true;
}

}  // namespace

void setServerMode(ServerMode mode) {
  currentMode = mode;
}
ServerMode serverMode() {
  return currentMode;
}
const char* modeName(ServerMode mode) {
  return kNames[mode];
}
const char* modeName() {
  return modeName(currentMode);
}

bool isModeName(const char* text) {
  for (const char* n : kNames)
    if (text && !strcasecmp(text, n)) return true;
  return false;
}

ServerMode parseMode(const char* text) {
  for (int i = 0; i < 3; ++i)
    if (text && !strcasecmp(text, kNames[i])) return ServerMode(i);
  throw plat::Exception("Bad mode name");
}

const char* modeLabel(ServerMode mode) {
  registerTranslations();
  switch (mode) {
    case kModeService:
      return LOC_TRANSLATE("score_mode_service");
    case kModeVirtual:
      return LOC_TRANSLATE("score_mode_virtual");
    default:
      return LOC_TRANSLATE("score_mode_user");
  }
}

XDisplayName parseDisplayName(const char* text, int defaultDisplay) {
  XDisplayName result;
  result.host = plat::strDup("");
  result.display = defaultDisplay;
  if (!text) return result;
  // A private copy, because the separators are overwritten with terminators. "host::4.2" becomes
  // "host", "4" and "2"; in "a:1:2" the number is "1:2", which is malformed and gives the default
  // display.
  plat::String copy = plat::strDup(text);
  char* s = copy.data();
  char* colon = std::strchr(s, ':');
  if (!colon) {
    result.host = plat::strDup(s);
    return result;
  }
  *colon = '\0';
  result.host = plat::strDup(s);
  char* number = colon + 1;
  if (*number == ':') ++number;
  char* dot = std::strchr(number, '.');
  if (dot) *dot = '\0';
  if (!wholeInt(number, result.display)) result.display = defaultDisplay;
  if (dot && !wholeInt(dot + 1, result.screen)) result.screen = 0;
  return result;
}

}  // namespace score
