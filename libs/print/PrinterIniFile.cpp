/*
 * Fills a map from a printer description: the parser calls nameValue() for the pairs it finds, and
 * get() and getInt() read the result.
 */
#include "libs/print/PrinterIniFile.h"

#include "kqcore/base/rdr/FileInStream.h"

namespace print {

PrinterIniFile::PrinterIniFile(const char* path) {
  if (!path) return;
  rdr::FileInStream in(path);
  IniParser::parse(this, &in);
}

std::optional<std::string> PrinterIniFile::get(const char* name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

int PrinterIniFile::getInt(const char* name, int defaultValue) const {
  auto it = values_.find(name);
  // The default covers only an absent name; a present value, even an empty one, goes through
  // toInt().
  return it == values_.end() ? defaultValue : IniParser::toInt(it->second.c_str());
}

void PrinterIniFile::section(const char*) {}

void PrinterIniFile::nameValue(const char* name, const char* value) {
  values_[name] = value;
}

}  // namespace print
