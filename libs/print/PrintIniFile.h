// A job description written by the CUPS backend program for a finished job,
// with the printer's "[TVQPrinterInfo]" text appended by the server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/print/IniParser.h"

namespace print {

class PrintIniFile : public IniParser::Callback {
 public:
  // Parses the file; failures throw plat::Exception.
  explicit PrintIniFile(const char* path);

  // "ZRLE", "PDF" or "PS", the first of them that lists files; none when
  // the job has none of them.
  std::optional<std::string> getFormat() const;
  // The job files of getFormat(); plat::AssertionFail without a format.
  const std::vector<std::string>& getFiles() const;

  void section(const char* name) override;
  void nameValue(const char* name, const char* value) override;

  std::optional<std::string> deviceName;
  std::optional<std::string> realPrinterName;
  std::optional<std::string> documentName;
  int32_t horizontalResolution = 0;
  int32_t verticalResolution = 0;
  int32_t paperWidth = 0;
  int32_t paperLength = 0;
  int32_t paperSize = 0;
  int32_t orientation = 0;
  int32_t copies = 0;
  int32_t collate = 0;
  bool collateSet = false;
  // Job files by section (lines before any section under none), in file order.
  std::map<std::optional<std::string>, std::vector<std::string>> files;

 private:
  void documentValue(const char* name, const char* value);

  std::optional<std::string> currentSection_;
};

}  // namespace print
