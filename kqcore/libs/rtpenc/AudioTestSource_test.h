// An audio source for the packetizer and sender tests: its captures play a
// 440 Hz sine (or silence) one block at a time when the test asks, each on
// the event loop of the thread that made it, so that a capture on a
// packetizer thread plays there.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Kicker.h"
#include "kqcore/libs/aud/AudioSource.h"
#include "kqcore/libs/rtpenc/AudioTestCapture_test.h"

namespace rtp::test {

class SineSource : public aud::AudioSource {
 public:
  // 10 ms at 48 kHz.
  static constexpr uint32_t kBlockFrames = 480;

  class Capture : public aud::AudioCapture, public plat::Kickee {
   public:
    Capture(SineSource* source, aud::AudioCaptureCallback* cb, const aud::AudioFormat& format)
        : source_(source), cb_(cb), format_(format), kicker_(this) {}
    ~Capture() override { source_->forget(this); }
    void setPaused(bool paused) override { paused_ = paused; }
    bool paused() const { return paused_; }

    // Any thread: `blocks` more blocks to play on the capture's thread.
    void request(int blocks, bool sound) {
      pending_ += blocks;
      sound_ = sound;
      kicker_.kick();
    }

   private:
    void kicked(plat::Kicker*) override {
      int n = pending_.exchange(0);
      for (int i = 0; i < n; i++) {
        // A paused capture drops what it records.
        if (!paused_) {
          std::vector<uint8_t> b =
              block16(format_.sampleRate, int(format_.channels), kBlockFrames, position_, sound_);
          cb_->audioCaptured(b.data(), int(kBlockFrames), position_);
          source_->played_++;
        }
        position_ += kBlockFrames;
        source_->served_++;
      }
    }

    SineSource* source_;
    aud::AudioCaptureCallback* cb_;
    aud::AudioFormat format_;
    std::atomic<int> pending_{0};
    std::atomic<bool> sound_{true};
    std::atomic<bool> paused_{true};
    uint64_t position_ = 0;
    plat::Kicker kicker_;
  };

  // Little-endian 16-bit, as block16 writes.
  explicit SineSource(const aud::AudioFormat& format = captureFormat(48000, 2)) : format_(format) {}
  ~SineSource() override = default;

  std::unique_ptr<aud::AudioCapture> createCapture(aud::AudioCaptureCallback* cb, int, int,
                                                   const char* name) override {
    aud::AudioFormat f;
    {
      plat::Lock l(mutex_);
      if (!failText.empty()) throw plat::Exception(failText.c_str());
      f = format_;
      lastName = name ? name : "";
      created++;
    }
    auto c = std::make_unique<Capture>(this, cb, f);
    {
      plat::Lock l(mutex_);
      captures_.push_back(c.get());
    }
    cb->formatChanged(f);
    return c;
  }

  // Every capture that exists gets `blocks` more blocks to play.
  void play(int blocks, bool sound = true) {
    plat::Lock l(mutex_);
    for (Capture* c : captures_) c->request(blocks, sound);
  }
  // The captures made from now on record in `format`.
  void setFormat(const aud::AudioFormat& format) {
    plat::Lock l(mutex_);
    format_ = format;
  }
  // Some capture records (the packetizer has resumed it).
  bool playing() {
    plat::Lock l(mutex_);
    for (Capture* c : captures_)
      if (!c->paused()) return true;
    return false;
  }
  int captureCount() {
    plat::Lock l(mutex_);
    return int(captures_.size());
  }

  // Blocks handled (played or dropped) and played, over all captures.
  int served() const { return served_; }
  int played() const { return played_; }

  std::string failText;
  std::string lastName;
  int created = 0;

 private:
  void forget(Capture* c) {
    plat::Lock l(mutex_);
    std::erase(captures_, c);
  }

  aud::AudioFormat format_;
  std::vector<Capture*> captures_;
  std::atomic<int> served_{0};
  std::atomic<int> played_{0};
};

}  // namespace rtp::test
