// What a track holds: the sending side of its media (a video or audio sender)
// or a receiving side. A track never holds both.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/rtp/MediaFormat.h"

namespace rtp {

class RtcpWriter;
class SdpMedia;
class Track;
struct RtpPacket;

class SenderOrReceiver {
 public:
  virtual ~SenderOrReceiver() = default;

  // The track's remote description or SSRC changed after an exchange.
  virtual void negotiated() = 0;
  // The track's PAUSE/RESUME state changed, or the peer went silent or came
  // back (Track::peerAway).
  virtual void pauseStateChanged() = 0;
  // Adds the formats this side offers to `media`, numbered from
  // `nextPayloadType` upwards.
  virtual void addFormats(SdpMedia& media, int& nextPayloadType);
  // Adds one format of the last exchange to `media`.
  virtual void addFormat(const MediaFormat& format, SdpMedia& media, int& nextPayloadType);
  // Whether an offered format is acceptable; may adjust the answer's copy.
  virtual bool acceptFormat(const MediaFormat& offered, MediaFormat& answer);
  // For each offered format acceptFormat takes: its adjusted copy goes to
  // `answer`, the offered format itself to `accepted`.
  virtual void selectFormats(const std::vector<MediaFormat>& offered,
                             std::vector<MediaFormat>& answer, std::vector<MediaFormat>& accepted);
};

class Sender : public SenderOrReceiver {
 public:
  // A report block about our SSRC arrived; times in 100-ns units.
  virtual void receiverReport(plat::Time now, plat::Time rtt, uint32_t extHighestSeq,
                              int32_t cumulativeLost) = 0;
  // A generic NACK for our SSRC, its numbers in sequence order.
  virtual void nack(int count, const uint16_t* seqs) = 0;
  // A FIR naming these SSRCs.
  virtual void fir(int count, const uint32_t* ssrcs) = 0;
  // The SR sender info; false when there is nothing to report. `writer` is
  // where the SR goes, for a sender that adds packets of its own.
  virtual bool senderInfo(int& clockRate, uint32_t& packetCount, uint32_t& octetCount,
                          RtcpWriter& writer) = 0;
};

// The receiving side a track may hold. Nothing in the server makes one; the
// track keeps the hooks its reports and PAUSE/RESUME requests need.
class Receiver : public SenderOrReceiver {
 public:
  // Whether the media should flow (false asks the peer to pause).
  virtual bool wantMedia() = 0;
  virtual void rtpReceived(const RtpPacket& packet) = 0;
  // A round-trip time from a DLRR, 100-ns units.
  virtual void dlrrRtt(plat::Time rtt) = 0;
  // The peer paused after the packet with this extended sequence number.
  virtual void peerPaused(uint32_t lastSeq) = 0;
  // Appends NACKs to `writer`; true when none are left.
  virtual bool writeNacks(RtcpWriter& writer) = 0;
};

// Makes the receiving side of a track the peer connection adds itself.
class ReceiverFactory {
 public:
  virtual ~ReceiverFactory() = default;
  // "audio" or "video".
  virtual const char* mediaName() = 0;
  virtual Receiver* makeReceiver(Track* track) = 0;
};

}  // namespace rtp
