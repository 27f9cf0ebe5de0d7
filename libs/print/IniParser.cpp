/*
 * Reads lines into one reused buffer, cuts sections and pairs apart in place and hands the pieces
 * to the callback before the next read.
 */
#include "libs/print/IniParser.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"

namespace print {

void IniParser::parse(Callback* callback, rdr::InStream* in) {
  plat::DString line;
  for (;;) {
    try {
      in->readLine(line, kMaxLine, nullptr, false);
    } catch (rdr::EndOfStream&) {
      return;
    }
    char* text = line.data();
    if (text[0] == '\0' || text[0] == ';') continue;
    if (text[0] == '[') {
      // Text after the bracket is dropped: "[Device]junk=1" reports just "Device".
      char* close = std::strchr(text + 1, ']');
      if (!close) throw plat::Exception("bad Section");
      *close = '\0';
      callback->section(text + 1);
      continue;
    }
    // The first "=" splits, so "a=b=c" gives "a" and "b=c".
    char* eq = std::strchr(text, '=');
    if (!eq) throw plat::Exception("bad Name/Value pair");
    *eq = '\0';
    callback->nameValue(text, eq + 1);
  }
}

int IniParser::toInt(const char* value) {
  long v = std::strtol(value, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

}  // namespace print
