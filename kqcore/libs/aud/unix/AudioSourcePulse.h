// The server's one audio source: captures from PulseAudio. Without a desktop
// user it uses this process's own server; in service mode the server core's
// audio module names the desktop user, whose server is then reached with
// that user's rights. With hideDisplay the client library must not open the
// X display: the program takes DISPLAY from its environment once at start
// (takeDisplayFromEnvironment), and no capture changes the environment.
#pragma once

#include <memory>

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/aud/AudioSourceWithParams.h"
#include "kqcore/libs/aud/unix/AudioCapturePulse.h"

namespace aud {

class AudioSourcePulse : public AudioSourceWithParams {
 public:
  AudioSourcePulse(const char* iconName, bool hideDisplay);
  ~AudioSourcePulse() override;

  // Builds the capture on the calling thread, which then drives it; any
  // failure is thrown.
  std::unique_ptr<AudioCapture> createCapture(AudioCaptureCallback* cb, int targetMs, int maxMs,
                                              const char* name) override;

  // The desktop user (-1: none) and that user's environment; the callbacks
  // are told afterwards, outside the lock.
  void setDesktopUser(int uid, const plat::StringMap& environment);

  // What a capture made now would be built from.
  PulseCaptureParams captureParams();

 private:
  const plat::String iconName;
  const bool hideDisplay;
  // Guarded by mutex_, with the settings of the base.
  int desktopUid = -1;
  plat::StringMap environment;
};

}  // namespace aud
