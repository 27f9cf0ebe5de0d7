// One capture from a PulseAudio server: connects (to the desktop user's
// server with that user's rights, or with the library's own defaults),
// chooses the device, opens a corked record stream and delivers its PCM
// blocks. Everything runs on the thread that constructs it, driven by that
// thread's event loop; the capture takes no lock.
#pragma once

#include <memory>

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/aud/AudioSource.h"
#include "kqcore/libs/aud/unix/PulseBindings.h"
#include "kqcore/libs/aud/unix/PulseContext.h"
#include "kqcore/libs/aud/unix/PulseFragmentReader.h"
#include "kqcore/libs/aud/unix/PulseMainloop.h"
#include "kqcore/libs/aud/unix/PulseProplist.h"
#include "kqcore/libs/aud/unix/PulseStream.h"

namespace aud {

// What a capture is built from, copied from its source so that the capture
// never reads the source again.
struct PulseCaptureParams {
  plat::String device;  // name or index; empty: the default device
  plat::String iconName;
  bool captureOutput = true;  // the default sink's monitor rather than an input
  bool hideDisplay = false;
  int desktopUid = -1;          // -1: this process's own server
  plat::StringMap environment;  // the desktop user's
};

// The block format of a device's sample format and channel map. At most 12
// channels are kept, in `sample` and `map` too; a sample format that has no
// block format of its own becomes signed 16-bit little-endian in `sample`,
// so that the server converts.
AudioFormat formatFromPulse(pulselib::SampleFormat& sample, pulselib::ChannelMap& map);

class AudioCapturePulse : public AudioCapture,
                          private PulseContext::StateCallback,
                          private PulseStream::StateCallback,
                          private PulseStream::ReadCallback,
                          private PulseFragmentSource,
                          plat::NonCopyable {
 public:
  // Connected, corked and the format told to `callback` when it returns;
  // every failure throws plat::Exception and leaves nothing behind.
  // targetMs and maxMs (negative: the library's choice) size the fragments
  // and the buffer.
  AudioCapturePulse(const PulseCaptureParams& params, AudioCaptureCallback* callback, int targetMs,
                    int maxMs, const char* name);
  ~AudioCapturePulse() override;

  // Corks or uncorks the stream; PulseError "pa_stream_cork" on failure.
  void setPaused(bool paused) override;

  const AudioFormat& format() const { return format_; }

 private:
  // The device the parameters name, or the default one.
  PulseSourceInfo chooseSource(const PulseCaptureParams& params);

  void contextStateChanged(PulseContext* context) override;
  void streamStateChanged(PulseStream* stream) override;
  void streamReadable(PulseStream* stream, size_t bytes) override;
  PulseStream::Fragment peek() override;
  void drop() override;

  AudioCaptureCallback* callback_;
  AudioFormat format_;
  bool paused_ = true;
  // Destroyed in reverse: reader (coalesced data), stream, context, loop.
  PulseMainloop mainloop_;
  std::unique_ptr<PulseContext> context_;
  std::unique_ptr<PulseStream> stream_;
  std::unique_ptr<PulseFragmentReader> reader_;
};

}  // namespace aud
