// A source whose device and direction are settings: "AudioCaptureDevice" and
// "AudioCaptureOutput". Their values are cached under the source's lock, so
// that a capture thread reads them while the main thread changes them.
#pragma once

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/AudioSource.h"

namespace aud {

// "AudioCaptureDevice": the name or index of the device; empty for the
// default one.
plat::StringParameter& audioCaptureDeviceParam();
// "AudioCaptureOutput": true records what applications play (the output's
// monitor), false an input such as a microphone.
plat::BoolParameter& audioCaptureOutputParam();

class AudioSourceWithParams : public AudioSource, public plat::ParameterChangedCallback {
 public:
  // Registers with both settings and reads them. Main thread.
  AudioSourceWithParams();
  ~AudioSourceWithParams() override;

  // Re-reads both settings, releases the lock, then tells the callbacks,
  // whichever of the two changed.
  void parameterChanged(plat::ConfigParameter* parameter, int priority) override;

 protected:
  // Both guarded by mutex_.
  plat::String device;
  bool captureOutput = true;

 private:
  void readParameters();
};

}  // namespace aud
