// Owns a transport until it is handed on: an io::Io is never deleted by its
// user, so letting go of one means shutting it down. Releasing or resetting
// the holder calls shutdown with the two flags given; take() moves the
// transport out without shutting it down.
#pragma once

#include <utility>

#include "kqcore/base/io/Io.h"

namespace io {

class IoShutdownPtr {
 public:
  IoShutdownPtr() noexcept = default;
  explicit IoShutdownPtr(Io* io, bool flush = false, bool tellHandler = false) noexcept
      : io_(io), flush_(flush), tellHandler_(tellHandler) {}
  IoShutdownPtr(IoShutdownPtr&& other) noexcept
      : io_(other.take()), flush_(other.flush_), tellHandler_(other.tellHandler_) {}
  IoShutdownPtr& operator=(IoShutdownPtr&& other) noexcept {
    if (this != &other) {
      bool flush = other.flush_, tell = other.tellHandler_;
      reset(other.take(), flush, tell);
    }
    return *this;
  }
  IoShutdownPtr(const IoShutdownPtr&) = delete;
  IoShutdownPtr& operator=(const IoShutdownPtr&) = delete;
  ~IoShutdownPtr() { reset(); }

  Io* get() const noexcept { return io_; }
  Io* operator->() const noexcept { return io_; }
  explicit operator bool() const noexcept { return io_ != nullptr; }
  bool flush() const noexcept { return flush_; }
  bool tellHandler() const noexcept { return tellHandler_; }

  // Shuts the held transport down (if any) and holds `io` instead. The
  // pointer is cleared before shutdown runs, so a handler called from it
  // finds the holder empty.
  void reset(Io* io = nullptr, bool flush = false, bool tellHandler = false) {
    Io* old = std::exchange(io_, io);
    bool oldFlush = flush_, oldTell = tellHandler_;
    flush_ = flush;
    tellHandler_ = tellHandler;
    if (old && old != io) old->shutdown(oldFlush, oldTell);
  }
  // Hands the transport over; the holder is empty afterwards.
  Io* take() noexcept { return std::exchange(io_, nullptr); }

 private:
  Io* io_ = nullptr;
  bool flush_ = false;
  bool tellHandler_ = false;
};

}  // namespace io
