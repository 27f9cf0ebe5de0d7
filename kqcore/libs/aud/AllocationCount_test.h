// Counts heap allocations while a count runs. It replaces the program's plain
// operator new and delete, which every other non-aligned form calls by
// default, so include it in exactly one file of a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace aud::test {

inline std::atomic<bool> countingAllocations{false};
inline std::atomic<int64_t> allocations{0};

class AllocationCount {
 public:
  void start() {
    before_ = allocations.load();
    countingAllocations = true;
  }
  // The allocations, on any thread, since start.
  int64_t stop() {
    countingAllocations = false;
    return allocations.load() - before_;
  }

 private:
  int64_t before_ = 0;
};

}  // namespace aud::test

void* operator new(std::size_t size) {
  if (aud::test::countingAllocations.load(std::memory_order_relaxed))
    aud::test::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
