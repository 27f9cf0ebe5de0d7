// The viewer's PAUSE and RESUME of one of the server's streams (RFC 7728,
// receiving side), shared by the video and the audio: the request goes to
// the stream's SSRC with the PauseID the server last named, and is repeated
// with a doubling interval until the server's PAUSED notification or its
// resume acknowledgement (or media again) says it took effect; a REFUSED
// with another PauseID is answered at once with that one, one with the
// same PauseID backs off.
//
// Time is the caller's monotonic milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/refviewer/ViewerRtcp.h"

namespace refviewer {

struct PauseStats {
  int pausesSent = 0;
  int resumesSent = 0;
  // The server's PAUSED notifications and resume acknowledgements.
  int pausedNotices = 0;
  int resumeAcks = 0;
  // RTP packets that arrived while the server had said it was paused.
  int packetsWhilePaused = 0;
};

class PauseRequester {
 public:
  using Send = std::function<void(const std::string& datagram)>;

  // Counts into *stats, which must outlive the requester.
  PauseRequester(uint32_t ownSsrc, Send send, PauseStats* stats);

  // Asks the target stream to pause or to play again.
  void request(bool pause, uint32_t target, int64_t nowMs);
  // An RTP packet of the stream arrived.
  void mediaArrived();
  // The server's PAUSED, REFUSED or resume acknowledgement from the stream's
  // SSRC, taken (true), or any other packet (false).
  bool notice(const RtcpPacket& p, uint32_t target, int64_t nowMs);
  // Repeats an unanswered request; returns when the next repeat is due (-1
  // for none).
  int64_t service(uint32_t target, int64_t nowMs);

  bool serverPaused() const noexcept { return remotePaused_; }

  static constexpr int64_t kFirstRetryMs = 200;
  static constexpr int64_t kMaxRetryMs = 10000;

 private:
  void send(uint32_t target, int64_t nowMs);

  uint32_t ssrc_;
  Send send_;
  PauseStats* stats_;
  // The pause the viewer wants, the server's state as last heard, the
  // PauseID of the next request and the retry schedule.
  bool wantPaused_ = false;
  bool remotePaused_ = false;
  bool requestOpen_ = false;
  uint16_t pauseId_ = 0;
  int64_t retryAt_ = -1;
  int64_t retryIntervalMs_ = kFirstRetryMs;
};

}  // namespace refviewer
