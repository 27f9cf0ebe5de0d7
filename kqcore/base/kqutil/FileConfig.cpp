/*
 * Reads and writes key=value text, going either straight into a parameter group or through a map.
 * Both reading loops take their lines from readLine, which trims, decodes and splits; writeLine is
 * its counterpart and escapes the value again. The editing functions share one cycle: load the
 * whole file into a fresh map, change entries there, then write the map back through a transacted
 * stream. Lines therefore come out in map order, not in the order the file had.
 */
#include "kqcore/base/kqutil/FileConfig.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FileInStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rdr/TransactedFileOutStream.h"

namespace kqutil {

namespace {

plat::LogSrc fileConfigLog("FileConfig");

// Unlike isspace, this depends neither on the locale nor on the sign of char, so bytes above 127
// are not trimmed.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n' || c == '\r';
}

// One line, or false at the end of the stream or message.
bool nextLine(rdr::InStream& in, plat::DString& key, plat::String& value) {
  // Only the two end conditions stop the loops quietly; an overlong line or a read error passes
  // through to the caller.
  try {
    value = FileConfig::readLine(in, key);
  } catch (const rdr::EndOfStream&) {
    return false;
  } catch (const rdr::EndOfMsg&) {
    return false;
  }
  return true;
}

// ENOTDIR is the case where a path component exists but is a plain file.
bool fileConfigIsMissingFile(const plat::Exception& e) {
  auto* sys = dynamic_cast<const plat::SystemException*>(&e);
  return sys && (sys->getErrno() == ENOENT || sys->getErrno() == ENOTDIR);
}

// The file into `map`; false (map untouched) when the file or its directory
// does not exist.
bool readIfExists(const char* path, plat::ParamValueMap& map, const AliasTable* aliases) {
  try {
    FileConfig::readFile(path, map, aliases);
  } catch (const plat::Exception& e) {
    if (!fileConfigIsMissingFile(e)) throw;
    return false;
  }
  return true;
}

}  // namespace

plat::String FileConfig::readLine(rdr::InStream& in, plat::DString& key) {
  plat::DString raw;
  in.readLine(raw, 0, nullptr, false);
  // Trim first: blanks that come from escapes stay.
  const char* begin = raw.c_str();
  const char* end = begin + raw.length();
  while (begin < end && isBlank(*begin)) begin++;
  while (end > begin && isBlank(end[-1])) end--;

  // Decoded in place: the text only shrinks.
  plat::String line = plat::strDup(begin, int(end - begin));
  // The writer w never overtakes p, since an escape takes two characters and yields one. Skipping
  // the second character keeps an escaped backslash from starting another escape: the text \\n
  // decodes to a backslash and the letter n, not to a line feed.
  char* w = line.data();
  for (const char* p = begin; p < end; p++) {
    char c = *p;
    if (c == '\\' && p + 1 < end && (p[1] == 'n' || p[1] == 'r' || p[1] == '\\')) {
      c = p[1] == 'n' ? '\n' : p[1] == 'r' ? '\r' : '\\';
      p++;
    }
    *w++ = c;
  }
  *w = '\0';

  key.clear();
  const char* text = line.c_str();
  // The decoded text may hold line feeds but no NUL, so C strings suffice.
  if (const char* eq = std::strchr(text, '=')) {
    key.append(text, int(eq - text));
    return plat::String(eq + 1);
  }
  key.append(text);
  return plat::String();
}

void FileConfig::readStreamToGroup(rdr::InStream& in, plat::Configuration& group, int priority,
                                   const char* source) {
  plat::DString key;
  plat::String value;
  for (int line = 1; nextLine(in, key, value); line++) {
    if (group.set(key.c_str(), value, priority)) continue;
    // Such lines still advance the line number. "=x" also has an empty key but carries a value, so
    // its refusal is logged.
    if (key.length() == 0 && value.isNull()) continue;  // an empty line
    // Never the value: it may be a password.
    plat::String why = group.whyRefused(key.c_str());
    fileConfigLog.error("%s, line %d: %s; the line is ignored", source ? source : "Settings", line,
                        why.c_str());
  }
}

void FileConfig::readFileToGroup(plat::Configuration& group, const char* path, int priority) {
  fileConfigLog.verbose("Looking for %s config in %s", group.getName(), path);
  rdr::FileInStream in(path);
  fileConfigLog.debug("Reading %s config from %s", group.getName(), path);
  readStreamToGroup(in, group, priority, path);
}

void FileConfig::readStream(rdr::InStream& in, plat::ParamValueMap& map,
                            const AliasTable* aliases) {
  plat::DString key;
  plat::String value;
  while (nextLine(in, key, value)) {
    if (aliases) {
      auto a = aliases->find(key.c_str());
      if (a != aliases->end()) {
        // The entries go in under the names the alias stands for; the alias itself gets none.
        a->second->expand(key.c_str(), value, map);
        continue;
      }
    }
    // When the key is already present in another case, the entry keeps its first spelling and
    // takes the new value.
    map[plat::String(key.c_str())] = std::move(value);
  }
}

void FileConfig::readFile(const char* path, plat::ParamValueMap& map, const AliasTable* aliases) {
  rdr::FileInStream in(path);
  readStream(in, map, aliases);
}

void FileConfig::writeLine(rdr::OutStream& out, const char* key, const char* value) {
  if (key) out.writeBytes(key, int(std::strlen(key)));
  if (value) {
    out.writeU8('=');
    const char* run = value;
    // Unescaped stretches go out in one piece. For a, line feed, b: at the line feed the run "a"
    // and its two-character escape are written and run moves to "b", which is written on reaching
    // the terminator.
    for (const char* p = value;; p++) {
      const char* escape = *p == '\n' ? "\\n" : *p == '\r' ? "\\r" : *p == '\\' ? "\\\\" : nullptr;
      if (!escape && *p) continue;
      out.writeBytes(run, int(p - run));
      if (!*p) break;
      out.writeBytes(escape, 2);
      run = p + 1;
    }
  }
  out.writeU8('\n');
}

void FileConfig::writeStream(rdr::OutStream& out, const plat::ParamValueMap& map) {
  for (const auto& [key, value] : map) writeLine(out, key, value);
}

void FileConfig::writeFile(const char* path, const plat::ParamValueMap& map, int fileFlags) {
  rdr::TransactedFileOutStream out(path, fileFlags);
  writeStream(out, map);
  // An exception while writing leaves before this call, so the old file stays in place.
  out.commit();
}

void FileConfig::setValue(const char* path, const char* key, const char* value, int fileFlags) {
  plat::ParamValueMap map;
  // No alias table here, so lines under an alias are kept as they stand. An error other than a
  // missing file throws before anything is written.
  readIfExists(path, map, nullptr);
  map[plat::String(key)] = plat::String(value);
  writeFile(path, map, fileFlags);
}

void FileConfig::removeValue(const char* path, const char* key, int fileFlags) {
  plat::ParamValueMap map;
  if (!readIfExists(path, map, nullptr)) return;
  auto it = map.find(key);
  if (it != map.end()) map.erase(it);
  writeFile(path, map, fileFlags);
}

void FileConfig::saveChanges(const plat::Configuration& group, const char* path,
                             const plat::Configuration& reference, int fileFlags) {
  plat::ParamValueMap map;
  // Expanding aliases turns a line under an old name into entries for the real names, which the
  // loop below can then replace; otherwise both would end up in the file.
  readIfExists(path, map, &group.getAliases());
  bool changed = false;
  for (plat::Configuration::Iterator it(group, true); it.get(); it.next()) {
    plat::ConfigParameter* p = it.get();
    plat::ConfigParameter* ref = reference.get(p->getName(), true);
    if (!ref) continue;
    plat::String mine = p->getValueStr();
    // Values are compared as text, so the two parameters need not have the same type.
    if (mine == ref->getValueStr()) continue;
    map[plat::String(p->getName())] = std::move(mine);
    changed = true;
  }
  if (changed) writeFile(path, map, fileFlags);
}

}  // namespace kqutil
