// Cross-thread wake-ups: any thread, or a signal handler, kicks a Kicker; the
// Kicker's Kickee is then called on the thread that made the Kicker, from that
// thread's event loop. Several kicks before the loop runs give one call; a
// kick during the call gives another call later. The Kicker carries only the
// wake-up: the Kickee looks for its work itself (in a queue under a mutex).
//
// The pipe under a Kicker belongs to the event-loop layer: it installs a
// factory with setKickerPipeFactory (the loop does so when it is made, and a
// Kicker always lives on a thread that runs a loop). Making a Kicker before any
// loop exists is a fatal assertion.
#pragma once

namespace plat {

class Kicker;

class Kickee {
 public:
  // On the thread that owns the Kicker, after one or more kicks.
  virtual void kicked(Kicker* kicker) = 0;
  virtual ~Kickee() = default;
};

// A wake-up pipe registered with the calling thread's loop at creation. When
// the loop finds it readable it discards every pending byte and then calls
// Kicker::pipeKicked of its owner once. Deleting it unregisters and closes it.
class KickerPipeCallback {
 public:
  virtual ~KickerPipeCallback() = default;
  // Writes one byte; any thread, signal-safe, never blocks.
  virtual void kick() = 0;
};

using KickerPipeFactory = KickerPipeCallback* (*)(Kicker* owner);
void setKickerPipeFactory(KickerPipeFactory factory) noexcept;
KickerPipeFactory kickerPipeFactory() noexcept;

class Kicker {
 public:
  // Creates the pipe on the calling thread's loop.
  explicit Kicker(Kickee* kickee);
  // Closes the pipe.
  ~Kicker();

  Kicker(const Kicker&) = delete;
  Kicker& operator=(const Kicker&) = delete;

  // Any thread, and signal handlers.
  void kick() { pipe_->kick(); }

  // Called by the pipe on the owning thread after it was drained.
  void pipeKicked() { kickee_->kicked(this); }

  Kickee* getKickee() const { return kickee_; }

 private:
  Kickee* kickee_;
  KickerPipeCallback* pipe_;
};

}  // namespace plat
