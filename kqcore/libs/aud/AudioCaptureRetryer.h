// A capture that survives failures of the real one: it asks its source for a
// capture, passes the format and the blocks on to its consumer, and when the
// capture cannot be started, fails, cannot be paused or resumed, or its source
// changes, throws it away and starts a new one after a delay. Failed starts
// back off from 500 ms to 64 s; each distinct start error is logged once.
//
// The consumer never sees a failure, only formats and blocks: it is told the
// default format when the first capture cannot be started. A capture that
// reports a new format leaves the retryer paused until the consumer resumes
// it (after rebuilding its encoder, say); one that comes back with the format
// the consumer already has goes on playing if the consumer wanted audio.
//
// Everything runs on the thread that made the retryer (its timers and its
// wake-up pipe live there), except sourceChanged, which only wakes it.
#pragma once

#include <memory>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Kicker.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/aud/AudioSource.h"

namespace aud {

class AudioCaptureRetryer : public AudioCapture,
                            public AudioCaptureCallback,
                            public AudioSource::Callback,
                            public plat::Timer::Callback,
                            public plat::Kickee,
                            plat::NonCopyable {
 public:
  static constexpr int kRestartMs = 500;
  static constexpr int kMaxRetryMs = 64000;

  // `source` must outlive the retryer; `name` is copied. Starts paused, and
  // has told `callback` a format before it returns.
  AudioCaptureRetryer(AudioSource* source, AudioCaptureCallback* callback, int targetMs, int maxMs,
                      const char* name);
  ~AudioCaptureRetryer() override;

  // AudioCapture
  void setPaused(bool paused) override;
  // Pauses and destroys the capture, so that its source keeps nothing for
  // it; setPaused(false) starts a new one after kRestartMs.
  void release();

  bool hasCapture() const { return cap_ != nullptr; }

 private:
  // AudioCaptureCallback, from the current capture.
  void formatChanged(const AudioFormat& format) override;
  void audioCaptured(const void* data, int frames, uint64_t position) override;
  void captureFailed() override;
  // AudioSource::Callback: any thread, under the source's lock.
  void sourceChanged() override;
  bool handleTimeout(plat::Timer* timer) override;
  void kicked(plat::Kicker* kicker) override;

  void startCapture();
  // Unless paused: a new capture after kRestartMs.
  void restartSoon();
  // Destroys the capture and, unless paused, restarts after kRestartMs.
  void dropCaptureAndRestart();
  // Pauses or resumes the capture; an error is logged and the capture goes.
  void applyPaused(bool paused);
  void tellFormat(const AudioFormat& format);

  AudioSource* source_;
  AudioCaptureCallback* callback_;
  int targetMs_;
  int maxMs_;
  plat::String name_;
  plat::Exception lastError_{""};
  bool paused_ = true;
  bool formatReported_ = false;
  // The format the consumer was last told, and whether it was told one.
  AudioFormat told_;
  bool toldFormat_ = false;
  plat::Timer failureTimer_;
  plat::Timer restartTimer_;
  std::unique_ptr<plat::Kicker> kicker_;
  std::unique_ptr<AudioCapture> cap_;
  AudioSource* registeredWith_ = nullptr;
};

}  // namespace aud
