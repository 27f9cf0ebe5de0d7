// Key=value parameter files: one setting per line, "\n", "\r" and "\\"
// escaped in values; the configuration and policy files of the
// configuration directories and the files of the configuration commands.
//
// Reading a line: carriage returns are dropped, the line is trimmed (space,
// tab, vertical tab, form feed, CR, LF), then the escapes are decoded (a
// backslash before any other character, or at the end, stays). The decoded
// line splits at its first "=": key before, value after; a line without "="
// is a key without value (null). There is no comment syntax. Lines longer
// than 262144 bytes throw rdr::StringTooLongException.
//
// Files are read with rdr::FileInStream and written through
// rdr::TransactedFileOutStream, which replaces the file only once all of it
// was written. The file flags are those of the transacted file (0: the new
// file gets the old one's permission bits; plat::FilePtr::kPrivate: 0600).
//
// These run on the calling thread and take no locks.
#pragma once

#include <map>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/DString.h"

namespace plat {
class Configuration;
class ParameterAlias;
}  // namespace plat
namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace kqutil {

// The alias table of a group (plat::Configuration::getAliases).
using AliasTable = std::map<plat::String, plat::ParameterAlias*, plat::StringLessNoCase>;

class FileConfig {
 public:
  FileConfig() = delete;

  // Applies every line as group.set(key, value, priority) until the stream
  // (or message) ends; refused lines change nothing and are logged as errors
  // with `source` (the file), the line number and the reason, never the
  // value. Other errors end the reading and reach the caller.
  static void readStreamToGroup(rdr::InStream& in, plat::Configuration& group, int priority,
                                const char* source = nullptr);
  // Logs, opens (errors such as a missing file reach the caller) and reads.
  static void readFileToGroup(plat::Configuration& group, const char* path, int priority);

  // Stores every line into `map` (replacing earlier entries of the key); a
  // key that names an alias of `aliases` is expanded into the map instead.
  static void readStream(rdr::InStream& in, plat::ParamValueMap& map, const AliasTable* aliases);
  static void readFile(const char* path, plat::ParamValueMap& map, const AliasTable* aliases);
  // One decoded line: the key in `key`, the value (null without "=")
  // returned. The end of the stream throws as the stream does.
  static plat::String readLine(rdr::InStream& in, plat::DString& key);

  static void writeStream(rdr::OutStream& out, const plat::ParamValueMap& map);
  // The key unchanged, then "=" and the escaped value unless it is null.
  static void writeLine(rdr::OutStream& out, const char* key, const char* value);
  static void writeFile(const char* path, const plat::ParamValueMap& map, int fileFlags);

  // Reads the file (a missing file or directory counts as empty), sets the
  // key and writes it all back, also when nothing changed.
  static void setValue(const char* path, const char* key, const char* value, int fileFlags);
  // As setValue with the key removed (ignoring case); a missing file stays
  // missing.
  static void removeValue(const char* path, const char* key, int fileFlags);
  // Writes into the file the current value text of every parameter of the
  // group (children included) that differs from the reference group's
  // parameter of that name; the file stays untouched when none differs.
  static void saveChanges(const plat::Configuration& group, const char* path,
                          const plat::Configuration& reference, int fileFlags);
};

}  // namespace kqutil
