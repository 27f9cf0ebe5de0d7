/*
 * Tracks the pause the viewer wants against the state the server reports. request() sends at once,
 * service() repeats while the request stays open, and notice() and mediaArrived() bring in the
 * server's side. The caller supplies the clock and must keep calling service().
 */
#include "tools/refviewer/PauseRequester.h"

#include <algorithm>

namespace refviewer {

PauseRequester::PauseRequester(uint32_t ownSsrc, Send send, PauseStats* stats)
    : ssrc_(ownSsrc), send_(std::move(send)), stats_(stats) {}

void PauseRequester::request(bool pause, uint32_t target, int64_t nowMs) {
  wantPaused_ = pause;
  retryIntervalMs_ = kFirstRetryMs;
  send(target, nowMs);
}

void PauseRequester::mediaArrived() {
  // Once the viewer has asked to resume, media may come before the
  // acknowledgement.
  if (remotePaused_ && wantPaused_) stats_->packetsWhilePaused++;
  if (remotePaused_ && !wantPaused_) {
    // Media again: the server has resumed.
    remotePaused_ = false;
    // That pause is over, so the next one needs a new PauseID.
    pauseId_++;
  }
}

bool PauseRequester::notice(const RtcpPacket& p, uint32_t target, int64_t nowMs) {
  // An acknowledgement that does not match is still taken, but changes nothing.
  if (p.isResumeAck()) {
    if (p.pauseId == pauseId_ && !wantPaused_) {
      stats_->resumeAcks++;
      if (remotePaused_) pauseId_++;
      remotePaused_ = false;
      requestOpen_ = false;
      retryAt_ = -1;
    }
    return true;
  }
  if (p.type != RtcpPacket::kRtpfb) return false;
  // The 16-bit difference is read as signed so that wrapping works: against 65535, ID 2 is 3 ahead
  // and therefore newer.
  if (p.pauseKind == PauseKind::Paused) {
    // An older pause, or one already known, changes nothing.
    if (int16_t(uint16_t(p.pauseId - pauseId_)) < 0 || (remotePaused_ && p.pauseId == pauseId_))
      return true;
    stats_->pausedNotices++;
    remotePaused_ = true;
    pauseId_ = p.pauseId;
    if (wantPaused_) {
      requestOpen_ = false;
      retryAt_ = -1;
    } else {
      // The server has paused although the viewer wants media, so a RESUME goes out with the new
      // PauseID.
      send(target, nowMs);
    }
    return true;
  }
  if (p.pauseKind == PauseKind::Refused) {
    // The server's PauseID is the one to ask with.
    if (p.pauseId != pauseId_) {
      pauseId_ = p.pauseId;
      if (requestOpen_) send(target, nowMs);
    } else {
      retryAt_ = nowMs + kMaxRetryMs;
    }
    return true;
  }
  return false;
}

int64_t PauseRequester::service(uint32_t target, int64_t nowMs) {
  if (requestOpen_ && retryAt_ >= 0 && nowMs >= retryAt_) {
    // Waits grow from 200 to 400, 800 and so on, up to 10000 ms.
    retryIntervalMs_ = std::min(retryIntervalMs_ * 2, kMaxRetryMs);
    send(target, nowMs);
  }
  return requestOpen_ ? retryAt_ : -1;
}

void PauseRequester::send(uint32_t target, int64_t nowMs) {
  // Zero means the target is not known; nothing is sent or scheduled.
  if (!target) return;
  ViewerRtcpWriter w;
  w.pauseResume(ssrc_, target, wantPaused_ ? PauseKind::Pause : PauseKind::Resume, pauseId_);
  if (send_) send_(w.bytes());
  if (wantPaused_)
    stats_->pausesSent++;
  else
    stats_->resumesSent++;
  requestOpen_ = true;
  retryAt_ = nowMs + retryIntervalMs_;
}

}  // namespace refviewer
