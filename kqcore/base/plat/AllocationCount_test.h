// Counts the heap allocations made while a count is running. It replaces the
// program's operator new and delete (every form, on malloc and free), so
// include it in exactly one file of a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace plat::test {

namespace allocations {
inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> count{0};

inline void* allocate(std::size_t size, std::size_t align) {
  if (counting.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(size ? size : 1)
                : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace allocations

// The allocations, on any thread, between start and stop.
class AllocationCount {
 public:
  void start() {
    before_ = allocations::count.load();
    allocations::counting = true;
  }
  int64_t stop() {
    allocations::counting = false;
    total_ += allocations::count.load() - before_;
    return total_;
  }
  int64_t total() const noexcept { return total_; }

 private:
  int64_t before_ = 0;
  int64_t total_ = 0;
};

}  // namespace plat::test

void* operator new(std::size_t size) {
  return plat::test::allocations::allocate(size, 0);
}
void* operator new[](std::size_t size) {
  return plat::test::allocations::allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return plat::test::allocations::allocate(size, std::size_t(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return plat::test::allocations::allocate(size, std::size_t(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return plat::test::allocations::allocate(size, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return plat::test::allocations::allocate(size, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
