// A printing share downloaded from a viewer: its files in listing order, each
// with the temporary file that receives its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TempFile.h"

namespace print {

struct PrintShareFile {
  PrintShareFile(const char* entryName, uint64_t entrySize)
      : name(entryName), size(entrySize), tempFile(std::make_unique<plat::TempFile>("tvqprint")) {}

  plat::String name;
  uint64_t size;
  // Private to this user and removed with the entry.
  std::unique_ptr<plat::TempFile> tempFile;
  // Why no printer could be made of this file; told to the viewer.
  std::string refusal;
};

struct PrintShare {
  std::vector<PrintShareFile> entries;
  uint32_t flags = 0;
};

}  // namespace print
