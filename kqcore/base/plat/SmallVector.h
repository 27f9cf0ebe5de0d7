// Vector of plain values with inline storage for N elements. Growth goes to
// the largest of the request, 16 and twice the capacity; elements are moved by
// copying their bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "kqcore/base/plat/Assert.h"

namespace plat {

// Elements live either in the object's own bytes or in one heap block, and data_ points at the
// storage in use, so element access is the same for both. When room runs out, grow() copies the
// contents to a new heap block and releases a previous one; pointers, references and iterators
// taken earlier then dangle. Nothing brings a vector back to inline storage: clear() and
// pop_back() only lower the count. swap() first brings both sides to the same kind of storage,
// then exchanges either pointers or elements.
template <typename T, size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVector holds plain values");
  static_assert(N > 0, "SmallVector needs inline room");

 public:
  SmallVector() noexcept : data_(inlineData()) {}
  SmallVector(const SmallVector& other) : SmallVector() { append(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      // With the count at zero first, grow() has no old elements to copy.
      size_ = 0;
      append(other);
    }
    return *this;
  }
  ~SmallVector() { freeHeap(); }

  uint64_t size() const noexcept { return size_; }
  uint64_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  bool isSmall() const noexcept { return isSmall_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](uint64_t i) noexcept { return data_[i]; }
  const T& operator[](uint64_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& back() noexcept { return data_[size_ - 1]; }
  void clear() noexcept { size_ = 0; }
  void pop_back() noexcept { size_--; }

  void reserve(uint64_t minCapacity) {
    if (capacity_ < minCapacity) grow(minCapacity);
  }
  void push_back(const T& v) {
    T copy = v;  // `v` may live in the storage that grow() releases
    if (size_ == capacity_) grow(size_ + 1);
    std::memcpy(static_cast<void*>(data_ + size_), &copy, sizeof(T));
    size_++;
  }
  // Appends a zero element.
  T& emplace_back() {
    if (size_ == capacity_) grow(size_ + 1);
    T* slot = data_ + size_++;
    std::memset(static_cast<void*>(slot), 0, sizeof(T));
    return *slot;
  }

  void swap(SmallVector& other) {
    if (isSmall_ && size_ > other.capacity_) grow(size_);
    if (other.isSmall_ && other.size_ > capacity_) other.grow(other.size_);
    // One side is inline, the other on the heap. The inline side changes over, since inline bytes
    // cannot be handed across by pointer.
    if (isSmall_ != other.isSmall_) {
      SmallVector& small = isSmall_ ? *this : other;
      small.toHeap();
    }
    if (isSmall_ != other.isSmall_) [[unlikely]]
      AssertionFail::fatal(AssertionFail("isSmall == other.isSmall", PLAT_SRC_PATH, __LINE__));
    if (!isSmall_) {
      std::swap(capacity_, other.capacity_);
      std::swap(size_, other.size_);
      std::swap(data_, other.data_);
      return;
    }
    SmallVector& larger = size_ >= other.size_ ? *this : other;
    SmallVector& smaller = size_ >= other.size_ ? other : *this;
    larger.swapSmall(smaller);
  }

 private:
  T* inlineData() noexcept { return reinterpret_cast<T*>(inline_); }

  void freeHeap() noexcept {
    if (!isSmall_ && data_) ::operator delete(static_cast<void*>(data_));
  }

  void grow(uint64_t request) {
    uint64_t oldCapacity = capacity_;
    uint64_t newCapacity = request;
    PLAT_ASSERT(0 < newCapacity && oldCapacity <= 0x3fffffffu);
    // For example, a full inline vector of 4 asked for 5 gets 16, and one of 20 asked for 21 gets
    // 40.
    if (newCapacity < 16) newCapacity = 16;
    if (newCapacity < 2 * oldCapacity) newCapacity = 2 * oldCapacity;
    T* fresh = static_cast<T*>(::operator new(newCapacity * sizeof(T)));
    if (size_) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
    // The old block may go only now, after its elements were copied.
    freeHeap();
    data_ = fresh;
    capacity_ = newCapacity;
    isSmall_ = false;
  }

  // A small side joining a heap side: an empty one simply drops its storage.
  void toHeap() {
    if (size_ == 0) {
      data_ = nullptr;
      capacity_ = 0;
      isSmall_ = false;
    } else {
      grow(size_);
    }
  }

  // Both small; *this holds at least as many elements as `smaller`.
  void swapSmall(SmallVector& smaller) {
    PLAT_ASSERT(smaller.size_ <= size_ && smaller.capacity_ >= size_);
    // With 6 and 2 elements, indexes 0 and 1 are exchanged and the remaining 4 are copied across;
    // their old bytes fall outside the new count.
    for (uint64_t i = 0; i < smaller.size_; i++) std::swap(data_[i], smaller.data_[i]);
    if (size_ > smaller.size_)
      std::memcpy(static_cast<void*>(smaller.data_ + smaller.size_), data_ + smaller.size_,
                  (size_ - smaller.size_) * sizeof(T));
    std::swap(size_, smaller.size_);
  }

  // Both callers start from a size of 0: elements are written from index 0 and the count is
  // replaced, not added to.
  void append(const SmallVector& other) {
    reserve(other.size_);
    if (other.size_) std::memcpy(static_cast<void*>(data_), other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
  }

  uint64_t capacity_ = N;
  uint64_t size_ = 0;
  // Points at inline_ while isSmall_ is true. Null goes with capacity_ 0, after toHeap() on an
  // empty vector.
  T* data_;
  // Tells freeHeap() whether data_ can be a heap block to release.
  bool isSmall_ = true;
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace plat
