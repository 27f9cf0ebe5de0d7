// A vector in a ring buffer: cheap to insert and remove at both ends, and
// in the middle it moves only the shorter side. Capacity is a power of two
// (at least `MinCapacity`) and doubles when full.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "kqcore/base/plat/Assert.h"

namespace plat {

template <typename T, size_t MinCapacity = 8>
class CircularVector {
  static_assert((MinCapacity & (MinCapacity - 1)) == 0, "capacity must be a power of two");

 public:
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return buf_.size(); }

  T& operator[](size_t i) noexcept { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  const T& operator[](size_t i) const noexcept { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  T& front() noexcept { return (*this)[0]; }
  T& back() noexcept { return (*this)[size_ - 1]; }

  void clear() noexcept {
    head_ = 0;
    size_ = 0;
  }
  void push_back(T value) { insert(size_, std::move(value)); }

  // Puts `value` at index `at` (0 ... size()).
  void insert(size_t at, T value) {
    PLAT_ASSERT(at <= size_);
    if (size_ == buf_.size()) grow();
    size_t mask = buf_.size() - 1;
    if (at < size_ / 2) {
      head_ = (head_ + mask) & mask;
      for (size_t i = 0; i < at; i++) (*this)[i] = std::move((*this)[i + 1]);
    } else {
      for (size_t i = size_; i > at; i--)
        buf_[(head_ + i) & mask] = std::move(buf_[(head_ + i - 1) & mask]);
    }
    size_++;
    (*this)[at] = std::move(value);
  }

  // Removes the element at index `at`.
  void erase(size_t at) {
    PLAT_ASSERT(at < size_);
    size_t mask = buf_.size() - 1;
    if (at < size_ / 2) {
      for (size_t i = at; i > 0; i--) (*this)[i] = std::move((*this)[i - 1]);
      head_ = (head_ + 1) & mask;
    } else {
      for (size_t i = at; i + 1 < size_; i++) (*this)[i] = std::move((*this)[i + 1]);
    }
    size_--;
  }

 private:
  void grow() {
    std::vector<T> bigger(buf_.empty() ? MinCapacity : buf_.size() * 2);
    for (size_t i = 0; i < size_; i++) bigger[i] = std::move((*this)[i]);
    buf_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace plat
