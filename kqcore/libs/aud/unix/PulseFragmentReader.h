// The reading side of a PulseAudio capture: one fragment of the record
// stream per call, delivered at once or coalesced with the other fragments
// of the same event-loop pass into one block, and holes counted into the
// position. A bad fragment or a failing consumer is logged and dropped; the
// capture reads on.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/AudioSource.h"
#include "kqcore/libs/aud/unix/PulseStream.h"

namespace aud {

// The log source "AudioCapturePulse".
plat::LogSrc& audioCapturePulseLog();

// "_PulseCoalesce": the fragments of one pass go out as one block.
plat::BoolParameter& pulseCoalesceParam();

// Where the fragments come from: the record stream, or a test's stand-in.
class PulseFragmentSource {
 public:
  virtual ~PulseFragmentSource() = default;
  // No bytes when there is nothing to read; null data for a hole.
  virtual PulseStream::Fragment peek() = 0;
  virtual void drop() = 0;
};

class PulseFragmentReader : private plat::Timer::Callback, plat::NonCopyable {
 public:
  // `callback` is not owned; frameBytes is the size of one frame (at least 1).
  PulseFragmentReader(AudioCaptureCallback* callback, int frameBytes);
  // Drops what is still coalesced; nothing is delivered any more.
  ~PulseFragmentReader() override;

  // Handles one fragment of `source`. Never throws.
  void readOne(PulseFragmentSource& source);
  // Delivers the coalesced bytes, if any.
  void flush();

  // Frames delivered or skipped as holes so far.
  uint64_t position() const { return position_; }

 private:
  void deliver(const void* data, int frames);
  bool handleTimeout(plat::Timer* timer) override;

  AudioCaptureCallback* callback_;
  int frameBytes_;
  uint64_t position_ = 0;
  // Keeps its buffer between flushes: a steady stream allocates nothing.
  std::vector<uint8_t> coalesced_;
  plat::Timer flushTimer_;
};

}  // namespace aud
