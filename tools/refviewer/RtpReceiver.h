// The receiving end of the server's RTP video: the fixed header of each
// packet, and per sender SSRC the sequence tracking, loss and interarrival
// jitter of RFC 3550 (A.1, A.3, A.8) that the viewer's receiver reports
// carry, and the sequence numbers still missing that its NACKs ask for.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace refviewer {

struct RtpHeader {
  bool marker = false;
  int payloadType = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;
  // Where the payload lies in the datagram (padding excluded).
  size_t payloadOffset = 0;
  size_t payloadLength = 0;

  // Throws ViewerError (Protocol) for a datagram that is no RTP packet: too
  // short, not version 2, SSRC 0, a CSRC list, extension or padding count
  // that does not fit.
  static RtpHeader parse(const std::string& datagram);
};

// On the shared flow RTCP has a packet type of 194..223 in its second byte.
bool isRtcp(const std::string& datagram) noexcept;

// One report block's worth of statistics about a sender.
struct RtpReport {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  // Within the 24-bit range of the report block.
  int32_t cumulativeLost = 0;
  uint32_t extendedHighestSeq = 0;
  uint32_t jitter = 0;
};

class RtpReceiver {
 public:
  // arrival: the packet's arrival time in the stream's RTP clock units.
  void received(const RtpHeader& h, uint32_t arrival);

  bool knows(uint32_t ssrc) const { return sources.count(ssrc) != 0; }
  // The report block for the sender, starting a new report interval.
  RtpReport report(uint32_t ssrc);
  // Extended sequence numbers not yet received, oldest first. Packets
  // further back than the tracking window are given up on.
  std::vector<uint32_t> missing(uint32_t ssrc) const;
  // Stops asking for everything up to and including `extSeq`.
  void giveUp(uint32_t ssrc, uint32_t extSeq);
  // A sender that said BYE.
  void forget(uint32_t ssrc) { sources.erase(ssrc); }

  // A jump by this much or more starts the sequence anew.
  static constexpr uint32_t kMaxDropout = 3000;
  // A packet this much behind the highest is late, not a restart.
  static constexpr uint32_t kMaxMisorder = 100;

 private:
  struct Source {
    uint16_t maxSeq = 0;
    uint32_t cycles = 0;
    uint32_t baseSeq = 0;
    // The sequence number after a large jump; a second packet following it
    // confirms the restart.
    uint32_t badSeq = 0x10000 + 1;
    uint32_t received = 0;
    uint32_t expectedPrior = 0;
    uint32_t receivedPrior = 0;
    bool haveTransit = false;
    int32_t transit = 0;
    // Sixteen times the jitter (A.8's integer form).
    uint32_t jitter16 = 0;
    std::set<uint32_t> missing;

    void init(uint16_t seq);
    uint32_t extendedMax() const { return cycles + maxSeq; }
    // False when the packet is discarded (an unconfirmed jump).
    bool update(uint16_t seq);
  };

  std::map<uint32_t, Source> sources;
};

}  // namespace refviewer
