// Shared handle: every handle to one object is a member of a ring of links;
// the handle that leaves a ring of one deletes the object. Not thread-safe.
#pragma once

#include <cstddef>
#include <type_traits>

namespace plat {

template <typename T>
struct DefaultDeleter {
  void operator()(T* p) const { delete p; }
};

// The ring links, shared by handles of different (related) element types.
class SharedPtrLink {
 protected:
  SharedPtrLink() noexcept : next_(this), prev_(this) {}
  ~SharedPtrLink() = default;
  SharedPtrLink(const SharedPtrLink&) = delete;
  SharedPtrLink& operator=(const SharedPtrLink&) = delete;

  bool alone() const noexcept { return next_ == this; }
  // A temporary handle joins a ring and leaves it in its destructor; g++
  // cannot see the leaving and takes the join for a dangling pointer.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  void join(const SharedPtrLink& other) noexcept {
    SharedPtrLink* o = const_cast<SharedPtrLink*>(&other);
    next_ = o->next_;
    prev_ = o;
    o->next_->prev_ = this;
    o->next_ = this;
  }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
  // Returns true when this was the last member.
  bool leave() noexcept {
    bool last = alone();
    next_->prev_ = prev_;
    prev_->next_ = next_;
    next_ = prev_ = this;
    return last;
  }
  long ringSize() const noexcept {
    long n = 1;
    for (const SharedPtrLink* p = next_; p != this; p = p->next_) n++;
    return n;
  }

 private:
  SharedPtrLink* next_;
  SharedPtrLink* prev_;
};

template <typename T, typename Deleter = DefaultDeleter<T>>
class SharedPtr;

template <typename T, typename U>
SharedPtr<T> staticPointerCast(const SharedPtr<U>& from) noexcept;

template <typename T, typename Deleter>
class SharedPtr : private SharedPtrLink {
  template <typename U, typename D>
  friend class SharedPtr;
  template <typename To, typename From>
  friend SharedPtr<To> staticPointerCast(const SharedPtr<From>& from) noexcept;

 public:
  SharedPtr() noexcept = default;
  SharedPtr(std::nullptr_t) noexcept {}
  // Takes ownership of a new object.
  explicit SharedPtr(T* obj) noexcept : obj_(obj) {}
  SharedPtr(const SharedPtr& other) noexcept { share(other); }
  template <typename U, typename D, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SharedPtr(const SharedPtr<U, D>& other) noexcept {
    share(other);
  }
  SharedPtr& operator=(const SharedPtr& other) noexcept {
    if (this != &other && !inRingOf(other)) {
      reset();
      share(other);
    }
    return *this;
  }
  template <typename U, typename D, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SharedPtr& operator=(const SharedPtr<U, D>& other) noexcept {
    if (!inRingOf(other)) {
      reset();
      share(other);
    }
    return *this;
  }
  ~SharedPtr() { reset(); }

  // Leaves the ring (deleting the object when this was the last handle),
  // then holds `obj` (may be null).
  void reset(T* obj = nullptr) {
    T* old = obj_;
    obj_ = nullptr;
    if (leave() && old) Deleter()(old);
    obj_ = obj;
  }

  T* get() const noexcept { return obj_; }
  T* operator->() const noexcept { return obj_; }
  T& operator*() const noexcept { return *obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Number of handles sharing the object (0 for an empty handle).
  long useCount() const noexcept { return obj_ ? ringSize() : 0; }

  template <typename U, typename D>
  bool operator==(const SharedPtr<U, D>& other) const noexcept {
    return obj_ == other.obj_;
  }
  bool operator==(std::nullptr_t) const noexcept { return obj_ == nullptr; }

 private:
  template <typename U, typename D>
  void share(const SharedPtr<U, D>& other) noexcept {
    obj_ = other.obj_;
    if (obj_) join(other);
  }
  template <typename U, typename D>
  bool inRingOf(const SharedPtr<U, D>& other) const noexcept {
    return other.obj_ && static_cast<T*>(other.obj_) == obj_;
  }

  T* obj_ = nullptr;
};

// A handle of another (usually derived) type to the object of `from`, in the
// same ring: static_cast<T*>(from.get()), which must be right.
template <typename T, typename U>
SharedPtr<T> staticPointerCast(const SharedPtr<U>& from) noexcept {
  SharedPtr<T> to;
  to.obj_ = static_cast<T*>(from.obj_);
  if (to.obj_) to.join(from);
  return to;
}

}  // namespace plat
