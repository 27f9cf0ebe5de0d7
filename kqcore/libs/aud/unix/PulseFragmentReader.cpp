/*
 * Reads a record stream one fragment at a time and hands the audio to the consumer with a running
 * frame position. Data either goes straight out or collects in a buffer that a zero-delay timer
 * empties; a hole or a directly delivered fragment empties it first. Both paths end in deliver(),
 * which stamps the block with the position and moves it on.
 */
#include "kqcore/libs/aud/unix/PulseFragmentReader.h"

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/aud/unix/PulseException.h"

namespace aud {

plat::LogSrc& audioCapturePulseLog() {
  // Allocated and not freed, so logging still works while statics are being destroyed.
  static plat::LogSrc* src = new plat::LogSrc("AudioCapturePulse");
  return *src;
}

plat::BoolParameter& pulseCoalesceParam() {
  static plat::BoolParameter p("_PulseCoalesce", "", true);
  return p;
}

namespace {

bool coalescing() {
  // Captures run on a worker thread; the setting changes on the main one.
  static plat::ThreadSafeParamGetter<bool> coalesce(pulseCoalesceParam());
  return coalesce.get();
}

}  // namespace

PulseFragmentReader::PulseFragmentReader(AudioCaptureCallback* callback, int frameBytes)
    : callback_(callback), frameBytes_(frameBytes > 0 ? frameBytes : 1), flushTimer_(this) {}

PulseFragmentReader::~PulseFragmentReader() {
  flushTimer_.stop();
}

void PulseFragmentReader::deliver(const void* data, int frames) {
  uint64_t at = position_;
  // The position moves on also when the consumer fails: the audio is gone.
  position_ += uint64_t(frames);
  callback_->audioCaptured(data, frames, at);
}

void PulseFragmentReader::readOne(PulseFragmentSource& source) {
  bool peeked = false;
  try {
    PulseStream::Fragment f = source.peek();
    if (f.bytes == 0) return;
    peeked = true;
    // With 4-byte frames, 5 bytes throw here; peeked is already set, so the handler still drops
    // the fragment.
    if (f.bytes % size_t(frameBytes_) != 0)
      throw PulseException(0, "Bad data length %d", int(f.bytes));
    if (f.data && coalescing()) {
      const auto* bytes = static_cast<const uint8_t*>(f.data);
      coalesced_.insert(coalesced_.end(), bytes, bytes + f.bytes);
      // Due at once, but it fires only when the loop reaches its timers, so fragments read before
      // that join the same block.
      flushTimer_.start(0);
    } else {
      // Older bytes must go out first: 2 coalesced frames followed by a hole of 5 put the next
      // block at 7.
      flush();
      int frames = int(f.bytes / size_t(frameBytes_));
      if (f.data) {
        deliver(f.data, frames);
      } else {
        audioCapturePulseLog().debug("Hole of %d ticks", frames);
        position_ += uint64_t(frames);
      }
    }
    // Cleared before the drop, so a drop that throws is not tried a second time in the handler.
    peeked = false;
    source.drop();
  } catch (const plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    audioCapturePulseLog().info("Error reading data: %s", text);
    if (peeked) {
      try {
        source.drop();
      } catch (const plat::Exception& e2) {
        e2.display(text, sizeof text);
        audioCapturePulseLog().info("Error reading data: %s", text);
      }
    }
  }
}

void PulseFragmentReader::flush() {
  if (coalesced_.empty()) return;
  // Emptied also when the consumer fails: it must not see the bytes twice.
  struct Empty {
    std::vector<uint8_t>& v;
    ~Empty() { v.clear(); }
  } empty{coalesced_};
  deliver(coalesced_.data(), int(coalesced_.size() / size_t(frameBytes_)));
}

bool PulseFragmentReader::handleTimeout(plat::Timer*) {
  try {
    flush();
  } catch (const plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    audioCapturePulseLog().info("Error reading data: %s", text);
  }
  return false;
}

}  // namespace aud
