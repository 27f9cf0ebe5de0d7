/*
 * Collects a print job's settings and job file names from an ini file. The constructor runs the
 * parser, which calls section() and nameValue() on this object line by line; the current section
 * decides whether a value becomes a field, goes to documentValue() or is a job file stored by
 * section. getFormat() and getFiles() then only look at what was gathered.
 */
#include "libs/print/PrintIniFile.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FileInStream.h"

namespace print {

namespace {

// Created on first use and never destroyed, so it can be used at any point of program start and
// exit.
plat::LogSrc& iniLog() {
  static plat::LogSrc* src = new plat::LogSrc("PrintIniFile");
  return *src;
}

// "File" and at least one digit, nothing else.
bool isFileName(const char* name) {
  if (std::strncmp(name, "File", 4) != 0) return false;
  const char* digits = name + 4;
  // Without this check a bare "File" would pass, since the loop below would have no character to
  // reject.
  if (!*digits) return false;
  for (const char* p = digits; *p; p++) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

PrintIniFile::PrintIniFile(const char* path) {
  iniLog().debug("create object - filename= %s", path ? path : "");
  rdr::FileInStream in(path);
  // The members already have their defaults here, and the callbacks reach this class's own
  // overrides, because a more derived class does not exist yet during this constructor. If parsing
  // throws, no object is left behind.
  IniParser::parse(this, &in);
}

// An entry in the map appears only when a file is added to it, so finding the key is enough to
// know the list is not empty. Section names match by exact case: "[zrle]" is no format.
std::optional<std::string> PrintIniFile::getFormat() const {
  for (const char* format : {"ZRLE", "PDF", "PS"}) {
    if (files.count(std::string(format))) return std::string(format);
  }
  return std::nullopt;
}

const std::vector<std::string>& PrintIniFile::getFiles() const {
  std::optional<std::string> format = getFormat();
  // Lines before the first section are stored under the empty optional, so without this check a
  // job with no format could return those files as if they were its own.
  PLAT_ASSERT_THROW(format);
  return files.at(format);
}

void PrintIniFile::section(const char* name) {
  iniLog().verbose("newSection - section= %s", name);
  // Returning to a section seen before continues its list, as the map is keyed by name.
  currentSection_ = name;
}

void PrintIniFile::nameValue(const char* name, const char* value) {
  iniLog().verbose("parameter - currentSection= %s, value= %s", name, value);
  const std::string section = currentSection_.value_or("");
  if (!currentSection_) {
    // Before the first section only job files count.
  } else if (section == "Device") {
    if (std::strcmp(name, "DeviceName") == 0) deviceName = value;
    // Leaves even when the name did not match, so that a "File1" line in a settings section is
    // never taken for a job file.
    return;
  } else if (section == "Document") {
    documentValue(name, value);
    return;
  } else if (section == "TVQPrinterInfo") {
    if (std::strcmp(name, "RealPrinterName") == 0) realPrinterName = value;
    return;
  }
  // Files keep the order of their lines, not of their numbers: File2 followed by File1 stays that
  // way, and a repeated File7 gives two entries. Other sections are stored too, but getFormat()
  // ignores them.
  if (isFileName(name)) files[currentSection_].push_back(value);
}

void PrintIniFile::documentValue(const char* name, const char* value) {
  if (std::strcmp(name, "Name") == 0) {
    documentName = value;
    return;
  }
  // Pairs each name with the member it fills, so a further plain number needs just one more row.
  // Names not listed here are ignored.
  static const struct {
    const char* name;
    int32_t PrintIniFile::*field;
  } kNumbers[] = {
      {"Orientation", &PrintIniFile::orientation},
      {"HorizontalResolution", &PrintIniFile::horizontalResolution},
      {"VerticalResolution", &PrintIniFile::verticalResolution},
      {"PaperWidth", &PrintIniFile::paperWidth},
      {"PaperLength", &PrintIniFile::paperLength},
      {"PaperSize", &PrintIniFile::paperSize},
      {"Copies", &PrintIniFile::copies},
      {"Collate", &PrintIniFile::collate},
  };
  for (const auto& n : kNumbers) {
    if (std::strcmp(name, n.name) != 0) continue;
    // Text that is not a number, or no text, gives 0, and a repeated name overwrites the earlier
    // value.
    this->*n.field = IniParser::toInt(value);
    if (n.field == &PrintIniFile::copies) {
      iniLog().debug("ini document copies number (%d)", copies);
    } else if (n.field == &PrintIniFile::collate) {
      // Tells "Collate=0" from a job that does not mention collating, since both leave the number
      // at 0.
      collateSet = true;
      iniLog().debug("ini document collate (%d)", collate);
    }
    return;
  }
}

}  // namespace print
