// A timer for a wall-clock deadline that survives clock changes and suspend.
//
// The deadline is approached in steps of at most five minutes, re-reading the
// wall clock at each step, so a change of the clock takes effect within five
// minutes; after a resume from suspend (notice from the power monitor, see
// PowerHooks.h) the next step is computed at once, so a deadline that passed
// during suspend fires at the next pass. Lives on one event-loop thread.
#pragma once

#include "kqcore/base/plat/PowerHooks.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"

namespace plat {

class AbsoluteTimer : public Timer::Callback, public PowerResumeCallback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // Called once when the deadline has passed; may start the timer again.
    virtual void handleAbsoluteTimeout(AbsoluteTimer* timer) = 0;
  };

  explicit AbsoluteTimer(Callback* callback);
  ~AbsoluteTimer() override;

  AbsoluteTimer(const AbsoluteTimer&) = delete;
  AbsoluteTimer& operator=(const AbsoluteTimer&) = delete;

  // Registers for resume notices, stores the wall-clock deadline and arms the
  // first step.
  void start(Time deadline);
  // Arms the next step towards the stored deadline.
  void restart();
  // Leaves the resume notices; deadline 0; disarms.
  void stop();

  // 0 when stopped; keeps its value after the deadline fired.
  Time getDeadline() const { return deadline_; }
  bool isRegistered() const { return slot_ != nullptr; }
  // The step timer (its interval is the length of the current step).
  const Timer& stepTimer() const { return timer_; }

 private:
  bool handleTimeout(Timer* timer) override;
  void systemResumed() override;
  void armStep();

  Time deadline_ = 0;
  Callback* callback_;
  Timer timer_;
  PowerResumeCallback* slot_ = nullptr;
};

}  // namespace plat
