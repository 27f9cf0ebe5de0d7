// Lets a method that calls out to an owner notice that the owner destroyed
// this object during the call. The object embeds an AliveGuard; the method
// opens a Scope before calling out and touches no member once the scope
// reports the object dead.
#pragma once

namespace io {

class AliveGuard {
 public:
  class Scope {
   public:
// The guard holds the address of a scope only while the scope lives: its
// destructor takes it back, which GCC's dangling-pointer check cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    explicit Scope(AliveGuard& guard) : guard_(&guard), prev_(guard.top_) { guard.top_ = this; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    ~Scope() {
      if (alive_) guard_->top_ = prev_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    bool alive() const noexcept { return alive_; }

   private:
    friend class AliveGuard;
    AliveGuard* guard_;
    Scope* prev_;
    bool alive_ = true;
  };

  AliveGuard() = default;
  AliveGuard(const AliveGuard&) = delete;
  AliveGuard& operator=(const AliveGuard&) = delete;
  ~AliveGuard() {
    for (Scope* s = top_; s; s = s->prev_) s->alive_ = false;
  }

  // The innermost open scope, or null.
  Scope* top() const noexcept { return top_; }

 private:
  Scope* top_ = nullptr;
};

}  // namespace io
