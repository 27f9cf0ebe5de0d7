// The viewer's end of the 6.0 media session: the server's RTP video drawn
// onto the framebuffer in sequence order, and the RTCP the viewer owes it.
//
// The server's video sender paces itself on the acknowledgements that the
// receiver reports carry, so a report goes out after every few packets and
// shortly after the last one; a gap that reordering does not fill is given
// up on and asked for by NACK (the server repaints the region it covered).
// FIR, PAUSE and RESUME are sent on request; PAUSE and RESUME are repeated
// until they took effect (PauseRequester).
//
// Time is the caller's monotonic milliseconds; nothing here reads a clock
// or a descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/PauseRequester.h"
#include "tools/refviewer/RfbPayloadDecoder.h"
#include "tools/refviewer/RtpReceiver.h"
#include "tools/refviewer/ViewerRtcp.h"
#include "tools/refviewer/ViewerSdp.h"

namespace refviewer {

struct MediaStats : PauseStats {
  // RTP packets of the negotiated stream.
  int packets = 0;
  // Bytes of those packets (RTP header included).
  int64_t bytes = 0;
  // Sequence numbers given up on.
  int lost = 0;
  int nacksSent = 0;
  int reportsSent = 0;
  // Frames drawn to their last packet (the marker).
  int frames = 0;
  int firsSent = 0;
  // Frames completed after the last FIR / the last RESUME was sent.
  int framesAfterFir = 0;
  int framesAfterResume = 0;
};

class ViewerMedia {
 public:
  using Send = std::function<void(const std::string& datagram)>;

  ViewerMedia(Framebuffer& fb, uint32_t ownSsrc, std::string cname, Send send);

  // The stream of the server's answer (again after each renegotiation).
  void negotiated(const ViewerSdpAnswer& answer);
  // One datagram of the media path. Throws ViewerError (Protocol) for RTP
  // of the negotiated stream, or RTCP, that the server cannot have written.
  void received(const std::string& datagram, int64_t nowMs);
  // Sends what is due by now; returns when something is next due (-1 for
  // nothing).
  int64_t service(int64_t nowMs);

  void requestFir(int64_t nowMs);
  void requestPause(int64_t nowMs);
  void requestResume(int64_t nowMs);
  // A BYE for the own SSRC (at the end of the run).
  void bye();

  const MediaStats& stats() const noexcept { return stats_; }
  const RfbPayloadDecoder& decoder() const noexcept { return decoder_; }
  // When the last packet of the stream arrived (-1 before any) and when the
  // first frame was complete (-1 before).
  int64_t lastMediaMs() const noexcept { return lastMediaMs_; }
  int64_t firstFrameMs() const noexcept { return firstFrameMs_; }
  bool serverPaused() const noexcept { return pause_.serverPaused(); }

  // A gap is waited for while fewer than this many later packets are held
  // and for at most kReorderMs.
  static constexpr size_t kReorderPackets = 64;
  static constexpr int64_t kReorderMs = 20;
  // A report is due after this many packets, or this long after the first
  // packet not yet reported.
  static constexpr int kReportPackets = 3;
  static constexpr int64_t kReportDelayMs = 8;
  static constexpr int kClockRate = 100000;

 private:
  void receivedRtp(const std::string& datagram, int64_t nowMs);
  void receivedRtcp(const std::string& datagram, int64_t nowMs);
  // Draws the held packets that are next in order; with force, also past
  // the gap before the oldest held one.
  void deliver(int64_t nowMs, bool force);
  void sendReport(int64_t nowMs);
  void sendNack(const std::vector<uint32_t>& seqs);
  // The stream FIR, PAUSE and RESUME go to (0 before there is one).
  uint32_t target() const;
  void sendNow(ViewerRtcpWriter& w);

  uint32_t ssrc_;
  std::string cname_;
  Send send_;
  RfbPayloadDecoder decoder_;
  RtpReceiver receiver_;
  MediaStats stats_;
  PauseRequester pause_;

  bool sending_ = false;
  int payloadType_ = -1;
  std::vector<uint32_t> serverSsrcs_;
  // The SSRC whose packets are being drawn.
  uint32_t source_ = 0;

  // Packets waiting for their turn, by extended sequence number.
  struct Held {
    bool marker;
    std::string payload;
  };
  std::map<int64_t, Held> held_;
  bool started_ = false;
  int64_t next_ = 0;
  bool follows_ = true;
  // When the current gap was first seen (-1 for no gap).
  int64_t gapSince_ = -1;

  int unreported_ = 0;
  int64_t reportDue_ = -1;
  LastSr lastSr_;

  uint8_t firSeq_ = 0;
  bool firPending_ = false;
  bool resumePending_ = false;

  int64_t lastMediaMs_ = -1;
  int64_t firstFrameMs_ = -1;
};

}  // namespace refviewer
