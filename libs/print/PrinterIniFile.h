// A printer description shared by a viewer: every "name=value" of the file
// in one map, whatever its section; a later value of a name wins.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "libs/print/IniParser.h"

namespace print {

class PrinterIniFile : public IniParser::Callback {
 public:
  // With a path the file is parsed (failures throw plat::Exception); without
  // one the description stays empty.
  explicit PrinterIniFile(const char* path = nullptr);

  std::optional<std::string> get(const char* name) const;
  // The value as a decimal number, or `defaultValue` when the name is absent.
  int getInt(const char* name, int defaultValue) const;

  void section(const char* name) override;
  void nameValue(const char* name, const char* value) override;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace print
