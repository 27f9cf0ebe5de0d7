// Translation files: a restricted gettext portable-object format, one file
// "strings.<locale>.po" per locale, read from a built-in resource and from
// each translation directory in order (later ones win).
#include <cctype>
#include <cstring>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FileInStream.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace loc {

namespace {

// Only such names reach a path: no "/", ".", or anything else.
bool isPlainLocaleName(const char* locale) {
  if (!locale || !*locale) return false;
  // The cast is needed because isalpha is undefined for negative char values, which bytes above
  // 127 can be. "fr_CA" passes; "fr.UTF-8" stops at the dot.
  for (const char* p = locale; *p; p++)
    if (!std::isalpha(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

}  // namespace

// Decodes one quoted string and appends it to out. The result is built aside in s and appended
// only at the end, so a throw leaves out as it was. Null is treated as empty text and refused for
// lack of an opening quote.
void parsePoString(const char* text, plat::DString& out) {
  const char* p = text ? text : "";
  while (*p == ' ') p++;
  if (*p != '"') throw plat::Exception("Junk preceding string data");
  p++;
  std::string s;
  for (;; p++) {
    char c = *p;
    if (c == '\0') throw plat::Exception("Missing terminator");
    if (c == '"') {
      // Even a trailing space after the closing quote is refused.
      if (p[1] != '\0') throw plat::Exception("Junk following string data");
      break;
    }
    if (c != '\\') {
      s += c;
      continue;
    }
    // Steps onto the character after the backslash. The end of text has to throw here, or the
    // loop's own step would run past the terminator.
    c = *++p;
    switch (c) {
      case 'a':
        s += '\a';
        break;
      case 'b':
        s += '\b';
        break;
      case 't':
        s += '\t';
        break;
      case 'n':
        s += '\n';
        break;
      case 'v':
        s += '\v';
        break;
      case 'f':
        s += '\f';
        break;
      case 'r':
        s += '\r';
        break;
      case '"':
      case '\'':
      case '?':
      case '\\':
        s += c;
        break;
      case '\0':
        throw plat::Exception("Invalid escape at end");
      default:
        throw plat::Exception("Invalid escape code");
    }
  }
  out.append(s.data(), int(s.size()));
}

// Reads entries line by line and stores each one at the blank line that closes it. A malformed
// line is logged and skipped, and parsing goes on with the next; a read error other than end of
// stream leaves this method and goes to the caller.
void Localize::parsePo(rdr::InStream& in, const char* name, const char* locale) {
  plat::DString line;
  plat::DString msgid;
  plat::DString msgstr;
  int state = 0;  // 0 before msgid, 1 after msgid, 2 after msgstr
  int lineNo = 0;
  for (;;) {
    bool atEnd = false;
    try {
      in.readLine(line, 0, nullptr, false);
      lineNo++;
    } catch (rdr::EndOfStream&) {
      // The end is handled as one more blank line, so a last entry without a blank line after it
      // is still stored.
      atEnd = true;
      line.clear();
    }
    try {
      // A repaired line is still used. The logged msgid is the one collected so far, so it is
      // empty when the bad bytes are in the msgid line itself.
      if (!atEnd && !plat::isValidUtf8(line.c_str())) {
        logSrc().error("%s:%d Bad UTF-8 (%s) for '%s' locale", name, lineNo, msgid.c_str(), locale);
        line.makeValidUtf8();
      }
      const char* text = line.c_str();
      if (text[0] == '#') continue;
      if (text[0] == '"') {
        plat::DString part;
        parsePoString(text, part);
        (state == 1 ? msgid : msgstr).append(part.c_str());
      } else if (text[0] == '\0') {
        // The state is kept, so a msgstr after a stray blank line still completes the entry.
        if (state == 1) throw plat::Exception("Expected msgstr");
        // An entry with an empty msgid, the customary file header, is dropped. An empty msgstr is
        // stored as an empty text.
        if (!msgid.empty()) setTranslation(locale, msgid.c_str(), msgstr.c_str());
        msgid.clear();
        msgstr.clear();
        state = 0;
      } else {
        const char* blank = strchr(text, ' ');
        // After a msgstr only quoted continuation lines may follow until a blank line closes the
        // entry.
        if (state == 2 || !blank) throw plat::Exception("Bad command or string");
        const char* expected = state == 0 ? "msgid" : "msgstr";
        if (size_t(blank - text) != strlen(expected) || strncmp(text, expected, blank - text) != 0)
          throw plat::ExceptionFmt("Expected %s", expected);
        plat::DString part;
        parsePoString(blank + 1, part);
        // Advances only once the string has parsed. A refused msgid therefore leaves state 0, and
        // its msgstr line is reported in turn with "Expected msgid".
        state++;
        (state == 1 ? msgid : msgstr).append(part.c_str());
      }
    } catch (plat::Exception& e) {
      logSrc().error("%s:%d %s", name, lineNo, e.str());
    }
    if (atEnd) return;
  }
}

// Returns true even if single lines were refused, since parsePo only logs those. A missing file
// gives false without a log line. If reading fails midway the result is false, but entries stored
// before that stay.
bool Localize::loadPoFile(const char* directory, const char* locale) {
  if (!isPlainLocaleName(locale)) return false;
  plat::String path =
      plat::String::format("%s%cstrings.%s.po", directory ? directory : "", '/', locale);
  if (!plat::pathExistsNoThrow(path)) return false;
  // loadLocales already holds this lock when it calls here, so the mutex has to allow locking
  // again by the same thread.
  plat::Lock l(mutex());
  try {
    rdr::FileInStream in(path);
    parsePo(in, path, locale);
  } catch (plat::Exception& e) {
    logSrc().error("Error loading strings from %s: %s", path.c_str(), e.str());
    return false;
  }
  logSrc().info("Loaded strings from %s", path.c_str());
  return true;
}

bool Localize::loadBuiltinPo(const char* locale) {
  plat::String resource = plat::String::format("strings.%s.po", locale ? locale : "");
  plat::String display = plat::String::format("built-in resource %s", resource.c_str());
  plat::BuiltinResource r = plat::findBuiltinResource(resource);
  if (!r.data) return false;
  plat::Lock l(mutex());
  try {
    rdr::MemInStream in(r.data, int(r.size));
    parsePo(in, display, locale);
  } catch (plat::Exception& e) {
    logSrc().error("Error loading strings from %s: %s", display.c_str(), e.str());
    return false;
  }
  logSrc().info("Loaded strings from %s", display.c_str());
  return true;
}

// Reads the built-in resource first and then the directories in order; as setTranslation replaces,
// the last source with a key wins. Returns whether this call loaded at least one source.
bool Localize::loadLocales(const std::vector<plat::String>& locales) {
  plat::Lock l(mutex());
  bool any = false;
  for (const plat::String& locale : locales) {
    // A name is marked before loading, so it is not tried again even if nothing was found for it.
    if (!loaded_.insert(locale).second) continue;
    if (loadBuiltinPo(locale)) any = true;
    for (const plat::String& dir : directories_)
      if (loadPoFile(dir, locale)) any = true;
  }
  return any;
}

}  // namespace loc
