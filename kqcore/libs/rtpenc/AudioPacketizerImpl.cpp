/*
 * Encodes captured audio blocks and wraps each encoded payload in an RTP packet. The capture
 * wrapper calls audioCaptured, which makes the encoder when there is none; the encoder calls back
 * into encoded for each packet, and the batch goes to the owner before audioCaptured returns. A
 * new capture format or media format only drops the encoder, so the next block makes one for the
 * current pair. The state has no lock, so calls must stay on one thread.
 */
#include "kqcore/libs/rtpenc/AudioPacketizerImpl.h"

#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "kqcore/libs/aud/AudioBlocks.h"
#include "kqcore/libs/rtp/RtpWriter.h"
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"
#include "kqcore/libs/rtpenc/RtpMessages.h"

namespace rtp {

namespace {

plat::LogSrc implLog("AudioPacketizerImpl");

constexpr int kMinWorkBytes = 1000;

uint32_t firstPseudoRandomU32() {
  rdr::PseudoRandomStream random(42, false);
  return random.readU32();
}

// Keeps a capture that restarts with the same values from costing a new encoder and a
// renegotiation.
bool sameFormat(const aud::AudioFormat& a, const aud::AudioFormat& b) {
  return a.sampleRate == b.sampleRate && a.equalChannels(b) && a.depth == b.depth &&
         a.coding == b.coding;
}

void logError(const char* what, const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  implLog.error("%s: %s", what, text);
}

}  // namespace

AudioPacketizerImpl::AudioPacketizerImpl(AudioPacketizer::Callback* callback,
                                         aud::AudioSource* source, uint32_t maxPayload,
                                         const char* peerAddress)
    : callback_(callback),
      timestampOffset_(firstPseudoRandomU32()),
      work_(kMinWorkBytes),
      maxPayload_(maxPayload),
      format_(-1, nullptr, -1, nullptr, nullptr) {
  plat::DString name =
      loc::formatWith(rtpText("rtp_remote_capture_for"), peerAddress ? peerAddress : "");
  // Made in the body, once the other members exist, because the capture reports its format through
  // formatChanged during this construction.
  retryer_ = std::make_unique<aud::AudioCaptureRetryer>(source, this, captureTarget().get(),
                                                        captureMax().get(), name.c_str());
}

AudioPacketizerImpl::~AudioPacketizerImpl() {
  retryer_.reset();
}

void AudioPacketizerImpl::pauseCapture(bool paused) {
  retryer_->setPaused(paused);
  // The next captured block uses this up, so each resume fades in once rather than starting at
  // full level.
  if (!paused) fadeIn_ = true;
}

void AudioPacketizerImpl::releaseCapture() {
  retryer_->release();
}

void AudioPacketizerImpl::updateDesc(uint32_t ssrc) {
  ssrc_ = ssrc;
}

void AudioPacketizerImpl::setMediaFormat(const MediaFormat& format) {
  format_ = format;
  encoder_.reset();
  encoderFailed_ = false;
}

void AudioPacketizerImpl::setMaxPayload(uint32_t bytes) {
  maxPayload_ = bytes;
}

void AudioPacketizerImpl::setLossRate(float loss) {
  lossRate_ = loss;
  if (encoder_) encoder_->setLossRate(loss);
}

void AudioPacketizerImpl::formatChanged(const aud::AudioFormat& format) {
  if (sameFormat(format, capture_)) return;
  // Stored before the callback, so that an owner calling getFormat() from there gets the new
  // format.
  capture_ = format;
  encoder_.reset();
  encoderFailed_ = false;
  callback_->formatChanged();
}

void AudioPacketizerImpl::makeEncoder() {
  // An encoding name without a registered factory throws here; the cast below rejects a factory
  // that does not make encoders.
  AudioCodecFactory* found = AudioEncoderMgr::instance().findFactory(format_.encodingName);
  auto* factory = dynamic_cast<AudioEncoderFactory*>(found);
  if (!factory) throw plat::Exception("Not an audio encoder");
  encoder_.reset(factory->createEncoder(this, format_, capture_));
  // setLossRate reaches only an existing encoder, so a rate set earlier is handed on here.
  encoder_->setLossRate(lossRate_);
  implLog.debug("Encoder %s payload type %d", format_.encodingName.c_str(), format_.payloadType);
}

void AudioPacketizerImpl::audioCaptured(const void* data, int frames, uint64_t position) {
  // Until the format or the capture changes, an encoder that could not be
  // made is not tried again for every block.
  if (frames <= 0 || encoderFailed_) return;
  try {
    if (!encoder_) {
      // Set before the attempt and cleared after it: an exception from makeEncoder leaves it set.
      encoderFailed_ = true;
      makeEncoder();
      encoderFailed_ = false;
    }
    const void* block = data;
    if (fadeIn_) {
      // The fade rewrites samples and the captured block is const, so it works on a copy. 480
      // frames of 16-bit stereo take 480 * 4 = 1920 bytes.
      work_.assign(static_cast<const unsigned char*>(data), frames * capture_.frameBytes(),
                   kMinWorkBytes);
      aud::fadeIn(capture_, work_.data(), frames);
      block = work_.data();
      fadeIn_ = false;
    }
    if (captureMeter().get()) aud::printLevelMeter(capture_, block, frames);
    if (ssrc_ != 0)
      encoder_->encode(static_cast<const uint8_t*>(block), uint32_t(frames), position, maxPayload_);
    // Also called with an empty list, for instance while the SSRC is 0.
    callback_->packetsReady(packets_);
    packets_.clear();
  } catch (plat::Exception& e) {
    // What was queued goes with the next block.
    logError("Error packetizing", e);
  }
}

uint32_t AudioPacketizerImpl::encoded(bool marker, uint32_t timestamp, int length,
                                      const uint8_t* payload) {
  // The number is used up even if writing fails, so a dropped packet leaves a gap in the sequence
  // numbers.
  uint32_t seq = counter_++;
  try {
    AudioPacket& p = packets_.emplace_back();
    p.seq = seq;
    RtpWriter w(p.buf.data(), PacketBuf::bufMax);
    // Counter 65536 goes out as sequence number 0. The timestamp subtraction wraps modulo 2^32 as
    // well: timestamp 0 with an offset of 5 becomes 4294967291.
    w.writePacket(marker, encoder_->format().payloadType, uint16_t(seq),
                  timestamp - timestampOffset_, ssrc_, length, payload);
    p.buf.setLength(w.length());
  } catch (plat::Exception& e) {
    // A packet that could not be written is not sent half-made.
    packets_.pop_back();
    logError("Error queueing packet", e);
  }
  return seq;
}

}  // namespace rtp
