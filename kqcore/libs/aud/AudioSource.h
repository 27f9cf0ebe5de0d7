// The interfaces between a source of audio, a running capture and the
// consumer of its blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/plat/Mutex.h"
#include "kqcore/libs/aud/AudioFormat.h"

namespace aud {

// The consumer of one capture. Every call comes on the thread whose event
// loop runs the capture.
class AudioCaptureCallback {
 public:
  // The format of every following block; sent at the start of each capture.
  virtual void formatChanged(const AudioFormat& format) = 0;
  // One block of interleaved frames in the last announced format. `position`
  // counts the frames of this capture before this block, gaps included.
  virtual void audioCaptured(const void* data, int frames, uint64_t position) = 0;
  // The capture stopped working; its owner should destroy it, but not from
  // inside this call.
  virtual void captureFailed() = 0;
  virtual ~AudioCaptureCallback() = default;
};

// One running capture; destroying it stops it.
class AudioCapture {
 public:
  // Failures throw plat::Exception.
  virtual void setPaused(bool paused) = 0;
  virtual ~AudioCapture() = default;
};

// A device-independent source of captures, shared between the thread that
// changes its settings and the threads that capture from it.
class AudioSource {
 public:
  class Callback {
   public:
    // Called under the source's lock from whichever thread changed it: return
    // quickly, and register or unregister nothing of this source here.
    virtual void sourceChanged() = 0;
    virtual ~Callback() = default;
  };

  AudioSource() = default;
  // Every callback must have been withdrawn (fatal assertion otherwise).
  virtual ~AudioSource();
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;

  // Adds `cb` (add true) or removes its first registration (add false;
  // removing one that is not registered changes nothing).
  void registerCallback(Callback* cb, bool add);
  // Tells every registered callback, in registration order. Derived sources
  // call it when what or whom they capture changes.
  void notifySourceChanged();

  // Starts a capture, paused, that delivers to `cb`: blocks of about
  // `targetMs`, buffering at most `maxMs`; `name` is its display name. It
  // reports its format before any block, normally before this returns.
  // Failure throws plat::Exception.
  virtual std::unique_ptr<AudioCapture> createCapture(AudioCaptureCallback* cb, int targetMs,
                                                      int maxMs, const char* name) = 0;

 protected:
  // Guards the callbacks and the derived classes' settings.
  plat::Mutex mutex_;

 private:
  std::vector<Callback*> cbs;
};

}  // namespace aud
