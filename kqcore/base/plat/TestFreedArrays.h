// For tests of secrets: finds arrays (from new[]) that are freed while they
// still hold a given text. It replaces the program's array new and delete,
// so include it in exactly one test file of a test program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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

// While the watch lives, counts the arrays freed still holding `marker`.
class FreedArrayWatch {
 public:
  explicit FreedArrayWatch(std::string marker) : marker_(std::move(marker)) {
    freedarrays::found = 0;
    freedarrays::marker = &marker_;
  }
  ~FreedArrayWatch() { freedarrays::marker = nullptr; }
  FreedArrayWatch(const FreedArrayWatch&) = delete;
  FreedArrayWatch& operator=(const FreedArrayWatch&) = delete;

  int count() const { return freedarrays::found.load(); }

 private:
  std::string marker_;
};

}  // namespace plat

void* operator new[](std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n ? n : 1);
}
void operator delete[](void* p) noexcept {
  plat::freedarrays::check(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  plat::freedarrays::check(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  plat::freedarrays::check(p);
  std::free(p);
}
