// Printer descriptions as viewers share them, for the printing manager's
// tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "libs/ft/Extension.h"
#include "libs/ft/ShareProxy.h"
#include "libs/print/PrintShare.h"

namespace print::test {

inline std::string printerIni(const std::string& version, const std::string& formats,
                              int makeDefault = 0) {
  return "[Printer]\nVersion=" + version + "\nPrintFormats=" + formats +
         "\nMakeDefault=" + std::to_string(makeDefault) +
         "\n[TVQPrinterInfo]\nRealPrinterName=Office\n\nTrailing=ignored\n";
}

// A printer share as its download hands it over.
inline PrintShare downloadedShare(const char* name, const std::string& ini) {
  PrintShare share;
  share.flags = 0x80;
  share.entries.emplace_back(name, ini.size());
  fputs(ini.c_str(), *share.entries.back().tempFile);
  fflush(*share.entries.back().tempFile);
  return share;
}

// The file names of the share `ext` currently lists.
inline std::vector<std::string> currentListing(ft::Extension& ext) {
  std::vector<std::string> names;
  if (ft::ShareProxy* p = ext.getCurrentShareProxy()) {
    for (const auto& e : *p) names.emplace_back(e->name.c_str());
    p->release();
  }
  return names;
}

}  // namespace print::test
