// The best value seen within a sliding window, kept as three samples (best,
// second and third best) so that an expiring best is replaced by the next
// candidate without storing every sample. The time axis is either a time
// stamp or a wrapping round counter; differences use the axis type's own
// arithmetic, so unsigned counters compare with wrap-around.
#pragma once

#include <optional>

namespace io {

template <typename Value, typename Axis, bool kMaximum>
class WindowedFilter {
 public:
  explicit WindowedFilter(Axis window) : window_(window) {}

  // Adds a sample and returns the best value of the window.
  Value update(Value value, Axis time) {
    if (!initialised_ || atLeastAsGood(value, samples_[0].value) ||
        elapsed(time, samples_[2].time) > window_) {
      samples_[0] = samples_[1] = samples_[2] = {time, value};
      initialised_ = true;
      return value;
    }
    if (atLeastAsGood(value, samples_[1].value))
      samples_[1] = samples_[2] = {time, value};
    else if (atLeastAsGood(value, samples_[2].value))
      samples_[2] = {time, value};
    Axis dt = elapsed(time, samples_[0].time);
    if (dt > window_) {
      if (elapsed(time, samples_[1].time) > window_) {
        samples_[0] = samples_[2];
        samples_[1] = {time, value};
      } else {
        samples_[0] = samples_[1];
        samples_[1] = samples_[2];
      }
      samples_[2] = {time, value};
    } else if (samples_[1].time == samples_[0].time && dt > window_ / 4) {
      samples_[1] = samples_[2] = {time, value};
    } else if (samples_[2].time == samples_[1].time && dt > window_ / 2) {
      samples_[2] = {time, value};
    }
    return samples_[0].value;
  }

  // The first sample (best first) still inside the window at `now`.
  std::optional<Value> lookup(Axis now) const {
    if (!initialised_) return std::nullopt;
    for (const Sample& s : samples_)
      if (!(elapsed(now, s.time) > window_)) return s.value;
    return std::nullopt;
  }

  // The best sample regardless of its age.
  std::optional<Value> best() const {
    if (!initialised_) return std::nullopt;
    return samples_[0].value;
  }

  void reset() { initialised_ = false; }

 private:
  struct Sample {
    Axis time{};
    Value value{};
  };
  static bool atLeastAsGood(Value a, Value b) { return kMaximum ? a >= b : a <= b; }
  static Axis elapsed(Axis later, Axis earlier) { return Axis(later - earlier); }

  Axis window_;
  Sample samples_[3];
  bool initialised_ = false;
};

}  // namespace io
