// The entries of a share that a listing request for relName and depth
// selects: depth 0 all below relName, else the entries fewer than depth
// levels down, deeper ones collapsed into their ancestor directory at that
// depth (listed once).
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/ft/FileMetadata.h"
#include "libs/ft/MsgWriter.h"

namespace ft {

class PartialShareEnum : public MsgWriter::ShareEnum {
 public:
  // `entries` must outlive the enumerator.
  PartialShareEnum(const std::vector<plat::SharedPtr<FileMetadata>>& entries, size_t first,
                   const char* relName, uint32_t depth);

  FileMetadata* current() override { return cur; }
  void advance() override;
  // Where the next listing message would continue.
  size_t position() const noexcept { return pos; }

 private:
  // Moves to the first selected entry from pos on.
  void settle();
  // True when an entry before `index` is `dir` or lies below it.
  bool listedBefore(size_t index, const plat::String& dir) const;

  const std::vector<plat::SharedPtr<FileMetadata>>& entries;
  size_t pos;
  plat::String prefix;
  uint32_t depth;
  FileMetadata* cur = nullptr;
  FileMetadata synthesized;
};

}  // namespace ft
