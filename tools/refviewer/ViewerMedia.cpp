/*
 * Turns the server's RTP packets into decoder input in sequence order and sends back RTCP reports,
 * loss notices and repaint or pause requests. The caller supplies the clock: it passes datagrams
 * to received and calls service by the time service last returned. negotiated has to come first,
 * since packets that do not match its answer are dropped. Held packets, the next expected number
 * and the gap timer belong to one source at a time.
 */
#include "tools/refviewer/ViewerMedia.h"

#include <algorithm>

#include "tools/refviewer/ViewerError.h"

namespace refviewer {

ViewerMedia::ViewerMedia(Framebuffer& fb, uint32_t ownSsrc, std::string cname, Send send)
    : ssrc_(ownSsrc),
      cname_(std::move(cname)),
      send_(std::move(send)),
      decoder_(fb),
      pause_(ownSsrc, send_, &stats_) {}

// If the current source is still in the answer, its sequence and held packets carry on
// undisturbed.
void ViewerMedia::negotiated(const ViewerSdpAnswer& answer) {
  sending_ = answer.sending;
  payloadType_ = answer.payloadType;
  serverSsrcs_ = answer.ssrcs;
  if (std::find(serverSsrcs_.begin(), serverSsrcs_.end(), source_) == serverSsrcs_.end()) {
    // A new source starts its own sequence.
    if (source_) receiver_.forget(source_);
    source_ = 0;
    started_ = false;
    held_.clear();
    gapSince_ = -1;
  }
}

void ViewerMedia::received(const std::string& datagram, int64_t nowMs) {
  if (isRtcp(datagram))
    receivedRtcp(datagram, nowMs);
  else
    receivedRtp(datagram, nowMs);
}

void ViewerMedia::receivedRtp(const std::string& datagram, int64_t nowMs) {
  RtpHeader h = RtpHeader::parse(datagram);
  bool ours = sending_ && h.payloadType == payloadType_ &&
              std::find(serverSsrcs_.begin(), serverSsrcs_.end(), h.ssrc) != serverSsrcs_.end();
  // Another stream (an old SSRC after a renegotiation) is not drawn.
  if (!ours) return;
  // A change to another negotiated SSRC starts over, as its numbers have no relation to the old
  // ones.
  if (source_ != h.ssrc) {
    if (source_) receiver_.forget(source_);
    source_ = h.ssrc;
    started_ = false;
    held_.clear();
  }
  stats_.packets++;
  stats_.bytes += int64_t(datagram.size());
  lastMediaMs_ = nowMs;
  // The arrival time in RTP clock ticks, cut to 32 bits like an RTP timestamp.
  receiver_.received(h, uint32_t(nowMs * (kClockRate / 1000)));
  pause_.mediaArrived();

  int64_t ext = h.seq;
  if (!started_) {
    started_ = true;
    next_ = ext;
    follows_ = true;
  } else {
    // Extends the 16-bit number by its signed distance from next_, so wraparound keeps the order.
    // With next_ at 65534, sequence 2 is 4 ahead and becomes 65538, while 65530 is 4 behind and is
    // not held.
    ext = next_ + int16_t(uint16_t(h.seq - uint16_t(next_)));
  }
  // Older than what has been drawn: a late duplicate or a packet given up on.
  if (ext >= next_)
    held_.emplace(ext, Held{h.marker, datagram.substr(h.payloadOffset, h.payloadLength)});
  // Runs even if this packet was not held, since a waiting gap may have run out of time.
  deliver(nowMs, false);

  // A report goes out after kReportPackets packets, or kReportDelayMs after the first unreported
  // one if that comes sooner.
  if (++unreported_ >= kReportPackets)
    sendReport(nowMs);
  else if (reportDue_ < 0)
    reportDue_ = nowMs + kReportDelayMs;
}

// Decodes held packets as long as they are consecutive. A gap stops it until kReorderPackets are
// held, kReorderMs has passed or `force` is set; then the gap is given up.
void ViewerMedia::deliver(int64_t nowMs, bool force) {
  for (;;) {
    auto it = held_.begin();
    if (it == held_.end()) {
      gapSince_ = -1;
      return;
    }
    if (it->first != next_) {
      if (!force && held_.size() < kReorderPackets) {
        if (gapSince_ < 0) gapSince_ = nowMs;
        if (nowMs - gapSince_ < kReorderMs) return;
      }
      // The gap is lost: the server repaints what it covered once asked.
      std::vector<uint32_t> missing;
      // With next_ at 100 and 103 held, this lists 100, 101 and 102. The list stops at 1024
      // entries, but the lost count takes in the whole gap.
      for (int64_t s = next_; s < it->first && missing.size() < 1024; s++)
        missing.push_back(uint32_t(s));
      stats_.lost += int(it->first - next_);
      sendNack(missing);
      next_ = it->first;
      follows_ = false;
      // Forcing covers one gap; a further one gets its own waiting time.
      force = false;
    }
    gapSince_ = -1;
    std::string payload = std::move(it->second.payload);
    bool marker = it->second.marker;
    held_.erase(it);
    next_++;
    // follows_ is false just for the first packet after a gap, telling the decoder that data
    // before it is missing.
    decoder_.decode(payload, follows_);
    follows_ = true;
    if (marker) {
      stats_.frames++;
      if (firstFrameMs_ < 0) firstFrameMs_ = nowMs;
      if (firPending_) stats_.framesAfterFir++;
      if (resumePending_) stats_.framesAfterResume++;
    }
  }
}

void ViewerMedia::receivedRtcp(const std::string& datagram, int64_t nowMs) {
  for (const RtcpPacket& p : readRtcp(datagram)) {
    bool fromServer =
        std::find(serverSsrcs_.begin(), serverSsrcs_.end(), p.ssrc) != serverSsrcs_.end();
    if (!fromServer) continue;
    if (p.type == RtcpPacket::kSr) {
      lastSr_.heard(p, nowMs);
    } else if (p.type == RtcpPacket::kBye) {
      // Only a BYE that names the current source resets it; a later packet from a negotiated SSRC
      // starts afresh.
      for (uint32_t s : p.byeSsrcs)
        if (s == source_) {
          receiver_.forget(source_);
          source_ = 0;
          started_ = false;
          held_.clear();
        }
    } else {
      pause_.notice(p, target(), nowMs);
    }
  }
}

// Does what is due and returns the earliest time it is needed again, or -1 if nothing is pending.
int64_t ViewerMedia::service(int64_t nowMs) {
  if (reportDue_ >= 0 && nowMs >= reportDue_) sendReport(nowMs);
  if (gapSince_ >= 0 && nowMs - gapSince_ >= kReorderMs) deliver(nowMs, true);
  int64_t retry = pause_.service(target(), nowMs);
  int64_t next = -1;
  auto earliest = [&next](int64_t t) {
    if (t >= 0 && (next < 0 || t < next)) next = t;
  };
  earliest(reportDue_);
  if (gapSince_ >= 0) earliest(gapSince_ + kReorderMs);
  earliest(retry);
  return next;
}

void ViewerMedia::sendReport(int64_t nowMs) {
  unreported_ = 0;
  reportDue_ = -1;
  // The counters are already cleared, so without a source the next media packet sets a new
  // deadline.
  if (!source_ || !receiver_.knows(source_)) return;
  ViewerRtcpWriter w;
  w.rr(ssrc_, {reportBlockFor(receiver_, source_, lastSr_, nowMs)});
  sendNow(w);
  stats_.reportsSent++;
}

void ViewerMedia::sendNack(const std::vector<uint32_t>& seqs) {
  if (!source_ || seqs.empty()) return;
  ViewerRtcpWriter w;
  w.nack(ssrc_, source_, seqs);
  sendNow(w);
  stats_.nacksSent++;
}

// Falls back to the first negotiated SSRC, so requests can go out before media arrives; 0 means
// there is nobody to ask.
uint32_t ViewerMedia::target() const {
  return source_ ? source_ : serverSsrcs_.empty() ? 0 : serverSsrcs_[0];
}

void ViewerMedia::requestFir(int64_t) {
  uint32_t to = target();
  if (!to) return;
  ViewerRtcpWriter w;
  // Each call takes a new number, which marks it as a new request and not a repeat.
  w.fir(ssrc_, to, firSeq_++);
  sendNow(w);
  stats_.firsSent++;
  firPending_ = true;
  stats_.framesAfterFir = 0;
}

void ViewerMedia::requestPause(int64_t nowMs) {
  pause_.request(true, target(), nowMs);
}

void ViewerMedia::requestResume(int64_t nowMs) {
  resumePending_ = true;
  stats_.framesAfterResume = 0;
  pause_.request(false, target(), nowMs);
}

void ViewerMedia::bye() {
  ViewerRtcpWriter w;
  w.bye(ssrc_);
  sendNow(w);
}

void ViewerMedia::sendNow(ViewerRtcpWriter& w) {
  if (!w.bytes().empty()) send_(w.bytes());
}

}  // namespace refviewer
