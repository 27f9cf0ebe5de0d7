// The RTCP the viewer sends the server (receiver reports, generic NACK,
// FIR, PAUSE and RESUME, SDES CNAME, BYE) and a reader of what the server
// sends back (SR, RR, SDES, BYE, the resume acknowledgement, PAUSED and
// REFUSED, XR), one record per packet of a compound datagram.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/refviewer/RtpReceiver.h"

namespace refviewer {

// The server's PauseID kinds, by their numbers on the wire.
enum class PauseKind : uint8_t { Pause = 0, Resume = 1, Paused = 2, Refused = 3 };

// Report blocks carry LSR and DLSR besides the receiver's statistics.
struct RtcpReportBlock {
  RtpReport stats;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};

struct RtcpPacket;

// A sender's last SR, as the receiver reports about it quote it: the middle
// 32 bits of its NTP time and when it came (-1 before any).
struct LastSr {
  uint32_t ntp = 0;
  int64_t ms = -1;
  void heard(const RtcpPacket& sr, int64_t nowMs);
};

// The report block about a sender: the receiver's statistics (starting a
// new report interval) and, once an SR came, its LSR and the delay since,
// in 1/65536 s.
RtcpReportBlock reportBlockFor(RtpReceiver& receiver, uint32_t ssrc, const LastSr& sr,
                               int64_t nowMs);

// Appends whole packets; a compound datagram is several writes in a row.
class ViewerRtcpWriter {
 public:
  void rr(uint32_t ssrc, const std::vector<RtcpReportBlock>& blocks);
  void sdesCname(uint32_t ssrc, const std::string& cname);
  void bye(uint32_t ssrc, const std::string& reason = {});
  // Generic NACK for the extended (or plain) sequence numbers, oldest
  // first: each entry's PID and the 16 numbers after it folded into its
  // bitmask.
  void nack(uint32_t senderSsrc, uint32_t mediaSsrc, const std::vector<uint32_t>& seqs);
  // Full intra request for the server's stream. The server finds the
  // stream by the media SSRC, so both it and the FCI name that stream.
  void fir(uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t seqNr);
  void pauseResume(uint32_t senderSsrc, uint32_t targetSsrc, PauseKind kind, uint16_t pauseId);

  const std::string& bytes() const noexcept { return out; }
  void clear() { out.clear(); }

 private:
  // Header with the length left 0; finish() fills it in.
  size_t begin(uint8_t first, uint8_t type);
  void finish(size_t start);
  void u8(uint32_t v) { out.push_back(char(uint8_t(v))); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void pad4(size_t from);

  std::string out;
};

struct RtcpPacket {
  uint8_t type = 0;
  uint8_t count = 0;
  uint32_t ssrc = 0;
  // SR.
  uint64_t ntp = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  // SR and RR.
  std::vector<RtcpReportBlock> blocks;
  // SDES: the CNAME of the first chunk.
  std::string cname;
  // BYE.
  std::vector<uint32_t> byeSsrcs;
  std::string reason;
  // The resume acknowledgement and PAUSED / REFUSED.
  uint16_t pauseId = 0;
  PauseKind pauseKind = PauseKind::Pause;
  uint32_t targetSsrc = 0;
  uint32_t pausedSeq = 0;
  // XR DLRR (its first sub-block).
  uint32_t dlrrSsrc = 0;
  uint32_t lrr = 0;
  uint32_t dlrr = 0;

  static constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kApp = 204, kRtpfb = 205,
                           kPsfb = 206, kXr = 207;
  bool isResumeAck() const noexcept { return type == kApp; }
};

// Reads a datagram from the server. Throws ViewerError (Protocol) for
// anything the server does not send: a packet past the datagram's end, bad
// padding, a version other than 2, an APP packet other than the resume
// acknowledgement, a PAUSE or RESUME (the viewer is no sender), a packet
// type outside 200..207.
std::vector<RtcpPacket> readRtcp(const std::string& datagram);

}  // namespace refviewer
