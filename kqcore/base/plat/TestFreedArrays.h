// For tests of secrets: finds heap blocks from operator new, in every form
// (arrays, single objects such as a container's storage, aligned or not),
// that are freed while they still hold a given text. It replaces the
// program's operator new and delete (AllocationCount_test.h), so include it
// in exactly one test file of a test program, instead of that header.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kqcore/base/plat/AllocationCount_test.h"

namespace plat {

namespace freedarrays {
inline std::atomic<const std::string*> marker{nullptr};
inline std::atomic<int> found{0};

inline void check(void* p) noexcept {
  const std::string* m = marker.load();
  if (!p || !m) return;
  if (memmem(p, malloc_usable_size(p), m->data(), m->size())) found++;
}
}  // namespace freedarrays

// While the watch lives, counts the blocks freed still holding `marker`.
class FreedArrayWatch {
 public:
  explicit FreedArrayWatch(std::string marker) : marker_(std::move(marker)) {
    freedarrays::found = 0;
    freedarrays::marker = &marker_;
    test::allocations::beforeRelease = &freedarrays::check;
  }
  ~FreedArrayWatch() {
    test::allocations::beforeRelease = nullptr;
    freedarrays::marker = nullptr;
  }
  FreedArrayWatch(const FreedArrayWatch&) = delete;
  FreedArrayWatch& operator=(const FreedArrayWatch&) = delete;

  int count() const { return freedarrays::found.load(); }

 private:
  std::string marker_;
};

}  // namespace plat
