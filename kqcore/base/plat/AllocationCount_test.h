// Counts the heap allocations made while a count is running, and the peak of
// heap bytes in use while a peak measure runs. It replaces the program's
// operator new and delete (every form, on malloc and free), so include it in
// exactly one file of a program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace plat::test {

namespace allocations {
inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> count{0};

inline std::atomic<bool> measuring{false};
inline std::atomic<int64_t> bytesInUse{0};
inline std::atomic<int64_t> peakBytes{0};

// While set, sees every block just before it is freed.
using ReleaseHook = void (*)(void*) noexcept;
inline std::atomic<ReleaseHook> beforeRelease{nullptr};

inline void* allocate(std::size_t size, std::size_t align) {
  if (counting.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(size ? size : 1)
                : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  if (measuring.load(std::memory_order_relaxed)) {
    int64_t n = int64_t(malloc_usable_size(p));
    int64_t now = bytesInUse.fetch_add(n) + n;
    int64_t old = peakBytes.load();
    while (now > old && !peakBytes.compare_exchange_weak(old, now)) {
    }
  }
  return p;
}

inline void release(void* p) noexcept {
  if (ReleaseHook hook = beforeRelease.load(std::memory_order_relaxed); hook && p) hook(p);
  if (p && measuring.load(std::memory_order_relaxed))
    bytesInUse.fetch_sub(int64_t(malloc_usable_size(p)));
  std::free(p);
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

// The peak of heap bytes in use (as malloc counts them) above what was in use
// at start, between start and stop. Memory allocated before start and freed
// during the measure lowers the count, so measure from a quiet state.
class HeapPeak {
 public:
  void start() {
    allocations::bytesInUse = 0;
    allocations::peakBytes = 0;
    allocations::measuring = true;
  }
  int64_t stop() {
    allocations::measuring = false;
    return allocations::peakBytes.load();
  }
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
  plat::test::allocations::release(p);
}
void operator delete[](void* p) noexcept {
  plat::test::allocations::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  plat::test::allocations::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  plat::test::allocations::release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  plat::test::allocations::release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  plat::test::allocations::release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  plat::test::allocations::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  plat::test::allocations::release(p);
}
