/*
 * Puts the RTP packets of one audio source in sequence, decodes them for the sink with moderate
 * timestamp gaps filled, and reports back over RTCP. received() matches each packet against the
 * answer from negotiated() and files it in held_ under an extended sequence number; play()
 * releases packets in order and playPacket() fills and decodes. Reorder timeouts, delayed reports
 * and pause retries depend on the caller, who has to call service() again by the time it returns.
 */
#include "tools/refviewer/AudioReceiver.h"

#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/ViewerRtcp.h"

namespace refviewer {

// pause_ is given the member send_, as the parameter has been moved from by then; it is declared
// after send_ and stats_, so both already exist.
AudioReceiver::AudioReceiver(uint32_t ownSsrc, Send send, Sink sink)
    : ssrc_(ownSsrc),
      send_(std::move(send)),
      sink_(std::move(sink)),
      pause_(ownSsrc, send_, &stats_) {}

void AudioReceiver::negotiated(const ViewerAudioAnswer& answer) {
  answer_ = answer;
  if (source_ && !answer_.hasSsrc(source_)) restart();
}

void AudioReceiver::restart() {
  if (source_) receiver_.forget(source_);
  source_ = 0;
  started_ = false;
  held_.clear();
  gapSince_ = -1;
  // A new source has its own timestamp base.
  timed_ = false;
}

bool AudioReceiver::received(const std::string& datagram, int64_t nowMs) {
  if (isRtcp(datagram)) {
    for (const RtcpPacket& p : readRtcp(datagram)) {
      if (!answer_.hasSsrc(p.ssrc)) continue;
      if (p.type == RtcpPacket::kSr) {
        lastSr_.heard(p, nowMs);
      } else if (p.type == RtcpPacket::kBye) {
        for (uint32_t s : p.byeSsrcs)
          if (s == source_) {
            // What is held still plays; the next packet starts anew.
            flush(nowMs);
            restart();
          }
      } else {
        pause_.notice(p, target(), nowMs);
      }
    }
    return false;
  }
  RtpHeader h = RtpHeader::parse(datagram);
  if (!answer_.sending || !answer_.hasSsrc(h.ssrc)) return false;
  // A payload type outside the answer is not the stream's.
  const AudioPayload* format = answer_.find(h.payloadType);
  if (!format) return true;
  if (source_ != h.ssrc) {
    // Flushing has to come first, as restart() discards held_.
    flush(nowMs);
    restart();
    source_ = h.ssrc;
  }
  if (arrival_) arrival_(h, format->codec, nowMs);
  stats_.packets++;
  stats_.bytes += int64_t(datagram.size());
  if (h.marker) stats_.markers++;
  receiver_.received(h, uint32_t(nowMs * (AudioDecoder::kRate / 1000)));
  pause_.mediaArrived();

  int64_t ext = h.seq;
  if (!started_) {
    started_ = true;
    next_ = ext;
  } else {
    // The signed 16-bit distance extends the number across the wrap: with next_ at 65536, sequence
    // 65535 stays 65535 (late) and 2 becomes 65538.
    ext = next_ + int16_t(uint16_t(h.seq - uint16_t(next_)));
  }
  if (ext < next_ || held_.count(ext)) {
    stats_.late++;
  } else {
    held_.emplace(
        ext, Held{h.payloadType, h.timestamp, datagram.substr(h.payloadOffset, h.payloadLength)});
  }
  play(nowMs, false);

  if (++unreported_ >= kReportPackets)
    sendReport(nowMs);
  else if (reportDue_ < 0)
    reportDue_ = nowMs + kReportDelayMs;
  return true;
}

void AudioReceiver::play(int64_t nowMs, bool force) {
  while (!held_.empty()) {
    auto it = held_.begin();
    if (it->first != next_) {
      if (!force && held_.size() < kReorderPackets) {
        if (gapSince_ < 0) gapSince_ = nowMs;
        if (nowMs - gapSince_ < kReorderMs) return;
      }
      // With next_ at 5 and 8 the first one held, 5, 6 and 7 are given up: 3 lost.
      stats_.lost += int(it->first - next_);
      next_ = it->first;
    }
    gapSince_ = -1;
    // The packet leaves held_ and next_ moves on before decoding, which may throw, so a bad
    // payload is not tried again.
    Held p = std::move(it->second);
    held_.erase(it);
    next_++;
    playPacket(p);
  }
  gapSince_ = -1;
}

void AudioReceiver::playPacket(const Held& p) {
  // A renegotiation may have dropped the payload type of a held packet.
  const AudioPayload* format = answer_.find(p.payloadType);
  if (!format) return;
  AudioCodec codec = format->codec;
  // Kept while the codec stays the same, because Opus decodes and conceals from its earlier
  // packets.
  if (!decoder_ || decoder_->codec() != codec) decoder_ = std::make_unique<AudioDecoder>(codec);
  samples_.clear();
  if (timed_) {
    // Lost packets and suppressed silence leave a step in the timestamps.
    int32_t step = int32_t(p.timestamp - nextTimestamp_);
    // After 480 frames at timestamp 90000 the next packet should start at 90480; one at 90960
    // gives a step of 480 to fill. The signed difference also holds across the 32-bit wrap.
    if (step > 0 && uint32_t(step) <= kMaxFillFrames) {
      decoder_->conceal(size_t(step), samples_);
      stats_.filledFrames += step;
    } else if (step != 0) {
      stats_.timestampJumps++;
    }
  }
  size_t frames = decoder_->decode(reinterpret_cast<const uint8_t*>(p.payload.data()),
                                   p.payload.size(), samples_);
  nextTimestamp_ = p.timestamp + uint32_t(frames);
  timed_ = true;
  stats_.frames += int64_t(samples_.size() / AudioDecoder::kChannels);
  if (sink_ && !samples_.empty()) sink_(samples_);
}

int64_t AudioReceiver::service(int64_t nowMs) {
  // Not while it has the stream paused: it asked for the quiet.
  const bool quietReports = lastReportMs_ >= 0 && !serverPaused();
  if (reportDue_ < 0 && quietReports && nowMs - lastReportMs_ >= kQuietReportMs) reportDue_ = nowMs;
  if (reportDue_ >= 0 && nowMs >= reportDue_) sendReport(nowMs);
  if (gapSince_ >= 0 && nowMs - gapSince_ >= kReorderMs) play(nowMs, true);
  int64_t next = reportDue_;
  // A negative time means nothing is due and must not win as the smallest.
  auto earliest = [&next](int64_t t) {
    if (t >= 0 && (next < 0 || t < next)) next = t;
  };
  if (gapSince_ >= 0) earliest(gapSince_ + kReorderMs);
  if (quietReports) earliest(lastReportMs_ + kQuietReportMs);
  earliest(pause_.service(target(), nowMs));
  return next;
}

// Until a packet has set source_, requests go to the first SSRC of the answer.
uint32_t AudioReceiver::target() const {
  return source_ ? source_ : answer_.ssrcs.empty() ? 0 : answer_.ssrcs[0];
}

void AudioReceiver::requestPause(int64_t nowMs) {
  pause_.request(true, target(), nowMs);
}

void AudioReceiver::requestResume(int64_t nowMs) {
  pause_.request(false, target(), nowMs);
}

void AudioReceiver::flush(int64_t nowMs) {
  play(nowMs, true);
}

void AudioReceiver::sendReport(int64_t nowMs) {
  // Cleared even when no report can go out: a deadline left in the past would make service()
  // return it as due on each call.
  unreported_ = 0;
  reportDue_ = -1;
  lastReportMs_ = nowMs;
  if (!source_ || !receiver_.knows(source_)) return;
  ViewerRtcpWriter w;
  w.rr(ssrc_, {reportBlockFor(receiver_, source_, lastSr_, nowMs)});
  send_(w.bytes());
  stats_.reportsSent++;
}

void AudioReceiver::bye() {
  ViewerRtcpWriter w;
  w.bye(ssrc_);
  send_(w.bytes());
}

}  // namespace refviewer
