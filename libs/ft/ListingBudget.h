// The memory of every listing a download manager of this process holds,
// with the copies that publish complete ones (ft::ShareProxy), counted
// together against one bound, so that many peers cannot each fill their own
// cap at once. Any thread.
#pragma once

#include <cstddef>

namespace ft {

class ListingBudget {
 public:
  // Two peers' full listings (ft::DownloadManager::kMaxListingBytes) with
  // the copies that publish them.
  static constexpr size_t kMaxBytes = size_t(128) << 20;

  // False, taking nothing, when the bytes do not fit.
  static bool take(size_t bytes) noexcept;
  // Taken whatever the bound: bytes held already elsewhere that move here.
  static void add(size_t bytes) noexcept;
  static void give(size_t bytes) noexcept;
  static size_t held() noexcept;
};

}  // namespace ft
