/*
 * Keeps a source's device and direction in step with two process-wide settings: it registers with
 * both, copies their values under the lock, and after a change copies them again and notifies the
 * source's own callbacks.
 */
#include "kqcore/libs/aud/AudioSourceWithParams.h"

namespace aud {

plat::StringParameter& audioCaptureDeviceParam() {
  // Built on the first call, so code that runs before main can use the setting too.
  static plat::StringParameter p(
      "AudioCaptureDevice", "The name or index of the device to use for audio capture", "", true);
  return p;
}

plat::BoolParameter& audioCaptureOutputParam() {
  static plat::BoolParameter p("AudioCaptureOutput",
                               "Whether to capture audio input (eg. microphone) or output (sound "
                               "from other applications)",
                               true, true);
  return p;
}

AudioSourceWithParams::AudioSourceWithParams() {
  audioCaptureDeviceParam().addCallback(this);
  audioCaptureOutputParam().addCallback(this);
  // Read after registering, so that no change can slip in unnoticed between the two steps.
  readParameters();
}

AudioSourceWithParams::~AudioSourceWithParams() {
  audioCaptureDeviceParam().removeCallback(this);
  audioCaptureOutputParam().removeCallback(this);
}

void AudioSourceWithParams::readParameters() {
  plat::Lock lock(mutex_);
  const plat::String& value = audioCaptureDeviceParam().getValue();
  if (!(value == device)) device = value;
  captureOutput = audioCaptureOutputParam().getValue();
}

void AudioSourceWithParams::parameterChanged(plat::ConfigParameter*, int) {
  readParameters();
  notifySourceChanged();
}

}  // namespace aud
