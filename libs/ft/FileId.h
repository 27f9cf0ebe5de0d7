// One transfer: the share as its uploader numbered it, and the number the
// requesting side gave the file inside it. Logged as "(%u, %u)".
#pragma once

#include <compare>
#include <cstdint>

namespace ft {

struct FileId {
  uint32_t share = 0;
  uint32_t file = 0;

  auto operator<=>(const FileId&) const = default;
};

}  // namespace ft
