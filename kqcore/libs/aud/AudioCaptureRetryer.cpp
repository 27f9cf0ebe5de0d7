#include "kqcore/libs/aud/AudioCaptureRetryer.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace aud {

namespace {

plat::LogSrc vlog("AudioCaptureRetryer");

bool sameError(const plat::Exception& a, const plat::Exception& b) {
  return std::strcmp(a.text(), b.text()) == 0 && std::strcmp(a.type(), b.type()) == 0;
}

// Equal in everything that has a meaning.
bool sameFormat(const AudioFormat& a, const AudioFormat& b) {
  return a.sampleRate == b.sampleRate && a.equalChannels(b) && a.depth == b.depth &&
         a.coding == b.coding;
}

}  // namespace

AudioCaptureRetryer::AudioCaptureRetryer(AudioSource* source, AudioCaptureCallback* callback,
                                         int targetMs, int maxMs, const char* name)
    : source_(source),
      callback_(callback),
      targetMs_(targetMs),
      maxMs_(maxMs > targetMs ? maxMs : targetMs),
      name_(plat::strDup(name)),
      failureTimer_(this),
      restartTimer_(this),
      kicker_(std::make_unique<plat::Kicker>(this)) {
  source_->registerCallback(this, true);
  registeredWith_ = source_;
  try {
    startCapture();
  } catch (...) {
    // Failures other than plat::Exception pass through; the source must not
    // keep a callback to an object that never came to be.
    source_->registerCallback(this, false);
    throw;
  }
  if (!formatReported_) tellFormat(AudioFormat::defaultFormat());
}

AudioCaptureRetryer::~AudioCaptureRetryer() {
  if (registeredWith_) registeredWith_->registerCallback(this, false);
  cap_.reset();
  kicker_.reset();
  restartTimer_.stop();
  failureTimer_.stop();
}

void AudioCaptureRetryer::tellFormat(const AudioFormat& format) {
  told_ = format;
  toldFormat_ = true;
  callback_->formatChanged(format);
}

void AudioCaptureRetryer::startCapture() {
  PLAT_ASSERT(!cap_);
  try {
    cap_ = source_->createCapture(this, targetMs_, maxMs_, name_.get());
  } catch (const plat::Exception& e) {
    if (!sameError(e, lastError_)) {
      char text[plat::Exception::kDisplaySize];
      e.display(text, sizeof text);
      vlog.info("Failed to start capture: %s", text);
      lastError_.setText(e.text());
      lastError_.setType(e.type());
    }
    if (!paused_) {
      int delay = 2 * restartTimer_.getInterval();
      delay = delay > kMaxRetryMs ? kMaxRetryMs : delay < kRestartMs ? kRestartMs : delay;
      restartTimer_.start(delay);
    }
    return;
  }
  // A new capture begins paused. It stays so when it reported a new format
  // (which paused this retryer); one that came back with the consumer's
  // format plays on when the consumer wants audio.
  if (paused_) return;
  applyPaused(false);
  if (!cap_) restartSoon();
}

void AudioCaptureRetryer::applyPaused(bool paused) {
  if (!cap_) return;
  try {
    cap_->setPaused(paused);
  } catch (const plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    vlog.info("Failed to pause/resume capture: %s", text);
    cap_.reset();
  }
}

void AudioCaptureRetryer::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  if (paused) restartTimer_.stop();
  applyPaused(paused);
  if (!cap_) restartSoon();
}

void AudioCaptureRetryer::release() {
  paused_ = true;
  restartTimer_.stop();
  failureTimer_.stop();
  cap_.reset();
}

void AudioCaptureRetryer::restartSoon() {
  if (paused_) return;
  vlog.debug("Restarting");
  restartTimer_.start(kRestartMs);
}

void AudioCaptureRetryer::dropCaptureAndRestart() {
  cap_.reset();
  restartSoon();
}

void AudioCaptureRetryer::formatChanged(const AudioFormat& format) {
  formatReported_ = true;
  // The consumer decides when to go on after a change of format. A restarted
  // capture with the format it already has needs no decision: pausing here
  // would leave the sound off until the consumer's next pause or
  // renegotiation.
  if (!(toldFormat_ && sameFormat(format, told_))) setPaused(true);
  tellFormat(format);
}

void AudioCaptureRetryer::audioCaptured(const void* data, int frames, uint64_t position) {
  callback_->audioCaptured(data, frames, position);
}

void AudioCaptureRetryer::captureFailed() {
  // Not from inside the capture's own call.
  failureTimer_.start(0);
}

void AudioCaptureRetryer::sourceChanged() {
  kicker_->kick();
}

void AudioCaptureRetryer::kicked(plat::Kicker*) {
  dropCaptureAndRestart();
}

bool AudioCaptureRetryer::handleTimeout(plat::Timer* timer) {
  if (timer == &failureTimer_)
    dropCaptureAndRestart();
  else if (timer == &restartTimer_ && !cap_)
    startCapture();
  return false;
}

}  // namespace aud
