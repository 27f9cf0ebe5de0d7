/*
 * Fills the placeholders of a translated text from a linked list of typed arguments. formatArgs
 * copies the plain text and hands each "%" to expand, which reads the placeholder, finds its
 * argument and appends the value only if letter and type agree. A placeholder that does not fit is
 * never expanded: its characters stay readable in the output and the format is logged as an error.
 */
#include "kqcore/base/loc/FormatArgs.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Utf8.h"

namespace loc {

namespace {

// Reads a decimal number > 0 at p; the end, or null when there is none.
const char* readCount(const char* p, int* out) {
  long v = 0;
  const char* q = p;
  while (*q >= '0' && *q <= '9') {
    // Further digits are still consumed but no longer added, so a long number cannot overflow and
    // is refused below.
    if (v < 1000000) v = v * 10 + (*q - '0');
    q++;
  }
  if (q == p || v <= 0 || v >= 1000000) return nullptr;
  *out = int(v);
  return q;
}

// Positions start at 1; one beyond the list gives null.
const LocArg* argAt(const LocArg* args, int position) {
  for (int i = 1; args && i < position; i++) args = args->next;
  return args;
}

// Expands the placeholder whose "%" is at `pct`; false when it is bad.
// *after receives the position after it.
bool expand(std::string& out, const char* pct, const LocArg* args, const char** after) {
  const char* p = pct + 1;
  bool plus = false;
  int precision = -1;
  int position = 0;
  // Sign, precision and position may come in any order, but each at most once: "%+2$D" and "%2$+D"
  // mean the same.
  for (;;) {
    if (*p == '+') {
      if (plus) return false;
      plus = true;
      p++;
    } else if (*p == '.') {
      if (precision >= 0) return false;
      p = readCount(p + 1, &precision);
      if (!p) return false;
    } else if (*p >= '0' && *p <= '9') {
      if (position > 0) return false;
      const char* q = readCount(p, &position);
      // A number without "$" is a field width, which the language lacks.
      if (!q || *q != '$') return false;
      p = q + 1;
    } else {
      break;
    }
  }
  char letter = *p;
  if (letter != 'D' && letter != 'S' && letter != 'X') return false;
  const LocArg* arg;
  if (position > 0) {
    arg = argAt(args, position);
  } else {
    // Without a position the choice must be unambiguous, so the list has to hold exactly one
    // argument.
    arg = (args && !args->next) ? args : nullptr;
  }
  if (!arg) return false;
  if (precision >= 0 && letter != 'S') return false;
  if (plus && (letter != 'D' || arg->type != LocArg::kSigned)) return false;

  // Room enough for the longest number, "-2147483648", with its terminator.
  char buf[16];
  switch (letter) {
    case 'D':
      if (arg->type == LocArg::kSigned)
        snprintf(buf, sizeof(buf), plus ? "%+d" : "%d", int(arg->s));
      else if (arg->type == LocArg::kUnsigned)
        snprintf(buf, sizeof(buf), "%u", unsigned(arg->u));
      else
        return false;
      out += buf;
      break;
    case 'X':
      if (arg->type != LocArg::kUnsigned) return false;
      snprintf(buf, sizeof(buf), "%x", unsigned(arg->u));
      out += buf;
      break;
    default:
      if (arg->type != LocArg::kText) return false;
      if (precision >= 0) {
        // The precision limits the text through fixUtf8 rather than a plain byte cut, which could
        // split a character.
        plat::String cut = plat::fixUtf8(arg->text ? arg->text : "", nullptr, precision);
        out += cut.c_str();
      } else if (arg->text) {
        out += arg->text;
      }
      break;
  }
  *after = p + 1;
  return true;
}

}  // namespace

plat::DString& formatArgs(plat::DString& out, const char* format, const LocArg* args) {
  if (!format) format = "";
  std::string text;
  text.reserve(2 * strlen(format));
  bool bad = false;
  const char* p = format;
  while (*p) {
    const char* pct = strchr(p, '%');
    if (!pct) {
      text += p;
      break;
    }
    text.append(p, pct - p);
    if (pct[1] == '%') {
      text += '%';
      p = pct + 2;
      continue;
    }
    const char* after;
    if (expand(text, pct, args, &after)) {
      p = after;
    } else {
      // The rest of the placeholder then reads as plain text.
      bad = true;
      // Scanning resumes right after the "%", so "%d" comes out as "%%d".
      text += "%%";
      p = pct + 1;
    }
  }
  out.clear();
  out.append(text.data(), int(text.size()));
  // Reported once per call, however many placeholders were bad.
  if (bad) Localize::logSrc().error("Bad loc string for args - %s", format);
  return out;
}

}  // namespace loc
