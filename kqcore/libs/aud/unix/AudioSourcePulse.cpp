/*
 * Holds the settings a PulseAudio capture is built from and turns a snapshot of them into a
 * capture, so a change of desktop user counts for captures made after it.
 */
#include "kqcore/libs/aud/unix/AudioSourcePulse.h"

namespace aud {

AudioSourcePulse::AudioSourcePulse(const char* iconName, bool hideDisplay)
    : iconName(iconName), hideDisplay(hideDisplay) {}

AudioSourcePulse::~AudioSourcePulse() = default;

PulseCaptureParams AudioSourcePulse::captureParams() {
  // One lock spans all the reads, so a uid is never paired with another user's environment.
  plat::Lock lock(mutex_);
  PulseCaptureParams p;
  p.device = device;
  p.iconName = iconName;
  p.captureOutput = captureOutput;
  p.hideDisplay = hideDisplay;
  p.desktopUid = desktopUid;
  p.environment = environment;
  return p;
}

std::unique_ptr<AudioCapture> AudioSourcePulse::createCapture(AudioCaptureCallback* cb,
                                                              int targetMs, int maxMs,
                                                              const char* name) {
  // Copied under the lock, connected outside it: connecting may take long.
  PulseCaptureParams params = captureParams();
  return std::make_unique<AudioCapturePulse>(params, cb, targetMs, maxMs, name);
}

void AudioSourcePulse::setDesktopUser(int uid, const plat::StringMap& env) {
  {
    plat::Lock lock(mutex_);
    desktopUid = uid;
    environment = env;
  }
  // Comes after the unlock because a callback may call captureParams(), which takes mutex_ itself.
  notifySourceChanged();
}

}  // namespace aud
