// Element buffer: a length, an array from array new and a wipe flag. With the
// wipe flag set, the bytes of elements that are released or cut off are
// zeroed first (keys, passwords, other secrets).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kqcore/base/plat/String.h"

namespace plat {

template <typename T>
class MBuf {
  static_assert(std::is_trivially_copyable_v<T>, "MBuf holds plain elements");

 public:
  MBuf() noexcept = default;
  // `len` zero-initialised elements.
  explicit MBuf(int len, bool wipe = false) : wipe_(wipe) {
    if (len > 0) {
      data_ = new T[len]();
      len_ = len;
    }
  }
  // Copy of `len` elements of `src`.
  MBuf(const T* src, int len, bool wipe = false) : wipe_(wipe) { assign(src, len); }
  MBuf(const MBuf& other) : wipe_(other.wipe_) { assign(other.data_, other.len_); }
  MBuf(MBuf&& other) noexcept : len_(other.len_), data_(other.data_), wipe_(other.wipe_) {
    other.len_ = 0;
    other.data_ = nullptr;
  }
  // Keeps the own wipe flag (and wipes the old storage when it is set).
  MBuf& operator=(const MBuf& other) {
    assign(other);
    return *this;
  }
  MBuf& operator=(MBuf&& other) noexcept {
    if (this != &other) {
      clear();
      len_ = other.len_;
      data_ = other.data_;
      wipe_ = wipe_ || other.wipe_;
      other.len_ = 0;
      other.data_ = nullptr;
    }
    return *this;
  }
  ~MBuf() { clear(); }

  int length() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](int i) noexcept { return data_[i]; }
  const T& operator[](int i) const noexcept { return data_[i]; }
  bool wipe() const noexcept { return wipe_; }
  void setWipe(bool wipe) noexcept { wipe_ = wipe; }

  // Length becomes max(src.length(), minLen); the storage is reused when the
  // buffer does not grow and (it is below 128 elements or keeps at least
  // half of them). Elements past src.length() are not initialised. `src` may
  // be this buffer.
  void assign(const MBuf& src, int minLen = 0) { assign(src.data_, src.len_, minLen); }
  // The same from `srcLen` elements at `src` (which may lie in this buffer).
  void assign(const T* src, int srcLen, int minLen = 0) {
    if (srcLen < 0) srcLen = 0;
    int newLen = srcLen > minLen ? srcLen : minLen;
    if (newLen < 0) newLen = 0;
    if (newLen <= len_ && (len_ < 128 || newLen >= len_ / 2)) {
      if (srcLen && src != data_) std::memmove(data_, src, size_t(srcLen) * sizeof(T));
      if (wipe_ && newLen < len_) secureZero(data_ + newLen, size_t(len_ - newLen) * sizeof(T));
      len_ = newLen;
      return;
    }
    T* fresh = newLen ? new T[newLen] : nullptr;
    if (srcLen) std::memcpy(fresh, src, size_t(srcLen) * sizeof(T));
    if (wipe_ && data_) secureZero(data_, size_t(len_) * sizeof(T));
    delete[] data_;
    data_ = fresh;
    len_ = newLen;
  }
  // New length `n`, keeping the first elements (same reuse rule as assign).
  void resize(int n) { assign(data_, len_ < n ? len_ : n, n); }
  // Releases the storage (wiped first when the flag is set).
  void clear() noexcept {
    if (wipe_ && data_) secureZero(data_, size_t(len_) * sizeof(T));
    delete[] data_;
    data_ = nullptr;
    len_ = 0;
  }
  // Takes over `len` elements from array new.
  void adopt(T* array, int len) noexcept {
    clear();
    data_ = array;
    len_ = array ? len : 0;
  }
  // Hands the array to the caller; the buffer becomes empty.
  T* release() noexcept {
    T* p = data_;
    data_ = nullptr;
    len_ = 0;
    return p;
  }

 private:
  int len_ = 0;
  T* data_ = nullptr;
  bool wipe_ = false;
};

extern template class MBuf<unsigned char>;
extern template class MBuf<char>;
extern template class MBuf<uint32_t>;
extern template class MBuf<char32_t>;

}  // namespace plat
