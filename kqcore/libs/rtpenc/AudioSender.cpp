/*
 * Links one RTP audio track to the packetizer that captures and encodes its sound. An exchange
 * ends in negotiated(), which picks the format and passes it on with the SSRC before
 * updateSending() decides whether the capture may run; pause changes go through updateSending()
 * too. Finished packets come back through packetsReady(), whose counters feed senderInfo(), while
 * receiverReport() turns the peer's loss figures into a rate for the encoder. A new capture format
 * reaches formatChanged(), which marks sending as stopped and asks for the exchange that leads
 * back to negotiated().
 */
#include "kqcore/libs/rtpenc/AudioSender.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/rtp/SdpMedia.h"
#include "kqcore/libs/rtp/Track.h"
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"
#include "kqcore/libs/rtpenc/AudioPacketizerImpl.h"
#include "kqcore/libs/rtpenc/AudioPacketizerThreaded.h"

namespace rtp {

namespace {

plat::LogSrc senderLog("AudioSender");

// Raised and lowered only by senders whose threaded_ is set, so a sender that fell back to the
// plain packetizer takes no slot.
std::atomic<int> threadedSenders{0};

// A loss rate is taken only from this many acknowledged packets, spread
// over more than this time.
constexpr int64_t kMinAckedForLoss = 100;
constexpr plat::Time kLossUpdatePeriod = 5 * plat::kTimeUnitsPerSec;

}  // namespace

int AudioSender::threadedCount() {
  return threadedSenders;
}

AudioSender::AudioSender(Track* track, aud::AudioSource* source, Clock clock)
    : track_(track),
      source_(source),
      lastLossUpdate_(clock()),
      format_(-1, nullptr, -1, nullptr, nullptr) {
  // Without the clamp a negative limit would become a huge unsigned one.
  uint32_t maxPayload = uint32_t(std::max(track_->maxPayload(), 0));
  const char* peer = track_->peerAddress();
  // Senders are made and destroyed on the one event-loop thread.
  if (strcasecmp(AudioPacketizer::typeParam().c_str(), "Threaded") == 0 &&
      threadedSenders < AudioPacketizer::threadsMaxParam()) {
    packetizer_ = std::make_unique<AudioPacketizerThreaded>(this, source_, maxPayload, peer);
    threaded_ = true;
    threadedSenders++;
  } else {
    packetizer_ = std::make_unique<AudioPacketizerImpl>(this, source_, maxPayload, peer);
  }
  PLAT_ASSERT(packetizer_->getFormat().isValid());
}

AudioSender::~AudioSender() {
  senderLog.debug("Sent %llu packets, %llu bytes", static_cast<unsigned long long>(packetsSent_),
                  static_cast<unsigned long long>(bytesSent_));
  // The packetizer goes first, while the members its callbacks use still exist, and the thread
  // slot is given back only after its thread's owner is gone.
  packetizer_.reset();
  if (threaded_) threadedSenders--;
}

void AudioSender::chooseFormat() {
  PLAT_ASSERT(packetizer_);
  SdpMedia media = track_->remoteDescription();
  if (media.formats.empty()) {
    // Nothing to send in: the track stays idle until an exchange gives one.
    if (format_.payloadType >= 0) senderLog.info("No media format negotiated: audio stays off");
    // Payload type -1 keeps updateSending() from starting the capture, and clock rate -1 makes
    // senderInfo() return false.
    format_ = MediaFormat(-1, nullptr, -1, nullptr, nullptr);
    packetizer_->setMediaFormat(format_);
    return;
  }
  const MediaFormat* best = AudioEncoderMgr::instance().bestFormat(media, packetizer_->getFormat());
  if (!best) {
    senderLog.info("No media format with good match: using first format");
    best = &media.formats.front();
  }
  // The format is copied because the fallback points into the local media, which ends with this
  // call.
  format_ = *best;
  senderLog.info("Using format %d %s", format_.payloadType, format_.encodingName.c_str());
  packetizer_->setMediaFormat(format_);
}

void AudioSender::negotiated() {
  uint32_t ssrc = track_->ssrc();
  // The format must be settled before updateSending() below, which tests its payload type.
  chooseFormat();
  packetizer_->updateDesc(ssrc);
  // Packet, byte and loss counts belong to one SSRC, so a new one starts them from zero. An
  // exchange that keeps the SSRC leaves them running.
  if (ssrc != ssrc_) {
    ssrc_ = ssrc;
    packetsSinceSsrc_ = bytesSinceSsrc_ = 0;
    lastCumulativeLost_ = 0;
  }
  updateSending();
}

void AudioSender::pauseStateChanged() {
  updateSending();
}

void AudioSender::updateSending() {
  bool peerReceives = (track_->remoteDescription().direction & SdpMedia::kRecvOnly) != 0;
  uint32_t state = track_->pauseState();
  // The local state keeps the value kPausing, so sending comes out false below and the capture is
  // paused in this same call. The peer is told the last sequence number that really went out.
  if (state == Track::kPausing) track_->pauseCompleted(lastSeqSent_);
  // A peer gone silent gets nothing, and the desktop's sound server keeps
  // no recording for it.
  bool away = track_->peerAway();
  bool sending = peerReceives && state == Track::kPlaying && format_.payloadType >= 0 && !away;
  if (sending == sending_ && away == released_) return;
  sending_ = sending;
  if (away != released_) {
    released_ = away;
    senderLog.info("%s", away ? "Peer silent: capture released" : "Peer back: capture resumes");
    // A released capture needs no pause call. When the peer returns, released_ changes again and
    // control reaches pauseCapture() even if sending_ stays false.
    if (away) {
      packetizer_->releaseCapture();
      return;
    }
  }
  packetizer_->pauseCapture(!sending_);
}

void AudioSender::addFormats(SdpMedia& media, int& nextPayloadType) {
  aud::AudioFormat capture = packetizer_->getFormat();
  AudioEncoderMgr::instance().addFormats(media, nextPayloadType, &capture);
}

void AudioSender::addFormat(const MediaFormat& format, SdpMedia& media, int& nextPayloadType) {
  AudioEncoderMgr::instance().addFormat(format, media, nextPayloadType);
}

bool AudioSender::acceptFormat(const MediaFormat& offered, MediaFormat& answer) {
  // Refused here, a rate such as 48001, 0 or -1 never reaches a codec.
  if (!aud::isStandardSampleRate(offered.clockRate)) return false;
  aud::AudioFormat capture = packetizer_->getFormat();
  bool good = false;
  bool accepted = AudioEncoderMgr::instance().acceptFormat(offered, &answer, &capture, &good);
  if (accepted && good) goodMatch_ = true;
  return accepted;
}

void AudioSender::selectFormats(const std::vector<MediaFormat>& offered,
                                std::vector<MediaFormat>& answer,
                                std::vector<MediaFormat>& accepted) {
  // acceptFormat() only ever sets this flag, so a good match from an earlier offer has to be
  // cleared first.
  goodMatch_ = false;
  Sender::selectFormats(offered, answer, accepted);
  if (!goodMatch_) track_->requestNegotiation(true);
}

void AudioSender::receiverReport(plat::Time now, plat::Time rtt, uint32_t extHighestSeq,
                                 int32_t cumulativeLost) {
  // The signed 32-bit difference stays right when the counter wraps: from 0xFFFFFFFE to 4 is 6
  // packets. It also makes the first report work, since the start value 0xFFFFFFFF lies one before
  // 0.
  acked_ += int32_t(extHighestSeq - lastHighestSeq_);
  lost_ += int32_t(uint32_t(cumulativeLost) - lastCumulativeLost_);
  // Until both limits are passed the sums keep growing, so a short report is carried over, not
  // lost. The first test also keeps the divisor above zero.
  if (acked_ > kMinAckedForLoss && now - lastLossUpdate_ > kLossUpdatePeriod) {
    // A report that makes no sense gives a rate the encoder can still take.
    float rate = std::clamp(float(double(lost_) / double(acked_)), 0.0f, 1.0f);
    packetizer_->setLossRate(rate);
    acked_ = lost_ = 0;
    lastLossUpdate_ = now;
  }
  lastHighestSeq_ = extHighestSeq;
  lastCumulativeLost_ = uint32_t(cumulativeLost);
  debugLog_.log(2, "Ack, latency %lld, highest seq %u, lost %d", static_cast<long long>(rtt),
                extHighestSeq, cumulativeLost);
}

bool AudioSender::senderInfo(int& clockRate, uint32_t& packetCount, uint32_t& octetCount,
                             RtcpWriter&) {
  // No clock to state the RTP time in.
  if (format_.clockRate <= 0) return false;
  clockRate = format_.clockRate;
  packetCount = uint32_t(packetsSinceSsrc_);
  octetCount = uint32_t(bytesSinceSsrc_);
  return true;
}

void AudioSender::formatChanged() {
  // A call can come while the constructor is still building the packetizer; no format has been
  // chosen then. Later, clearing sending_ matters because updateSending() returns early when
  // nothing changed and would leave the capture paused after the exchange.
  if (!packetizer_) return;
  // The retryer has paused the capture; the exchange resumes it.
  sending_ = false;
  track_->requestNegotiation(true);
}

void AudioSender::packetsReady(std::vector<AudioPacket>& packets) {
  // Updated even when the batch is dropped below, so that later packets fit the track's current
  // limit.
  packetizer_->setMaxPayload(uint32_t(std::max(track_->maxPayload(), 0)));
  io::Dgram* dgram = track_->dgram();
  if (!sending_ || !dgram || packets.empty()) return;
  size_t count = 0;
  int bytes = 0;
  for (const AudioPacket& p : packets) {
    try {
      dgram->sendBytes(p.buf.data(), p.buf.length());
    } catch (plat::Exception& e) {
      char text[plat::Exception::kDisplaySize];
      e.display(text, sizeof text);
      // A dead network fails for each packet, so a text is logged only when it differs from the
      // last one logged. A successful send does not reset that memory.
      if (lastSendError_.isNull() || std::strcmp(lastSendError_.c_str(), text) != 0) {
        senderLog.info("Error sending RTP packet: %s", text);
        lastSendError_ = plat::String(text);
      }
      continue;
    }
    count++;
    bytes += p.buf.length();
    packetsSinceSsrc_++;
    bytesSinceSsrc_ += uint64_t(p.buf.length());
    // Only packets that went out get here; a failed one leaves the number that updateSending()
    // reports for a pause untouched.
    lastSeqSent_ = p.seq;
  }
  debugLog_.log(2, "%zu audio packets, seq %u to %u, %d bytes", packets.size(), packets.front().seq,
                packets.back().seq, bytes);
  packetsSent_ += count;
  bytesSent_ += uint64_t(bytes);
}

}  // namespace rtp
