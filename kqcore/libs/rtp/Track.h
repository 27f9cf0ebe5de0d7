// One negotiated media line ("audio" or "video") of an RTP session: its part
// in offer and answer, its SSRC, its RTCP reports, the reception statistics
// of the peer's source, and the media sender's side of PAUSE/RESUME.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/Uuid.h"
#include "kqcore/libs/rtp/MediaFormat.h"
#include "kqcore/libs/rtp/RtcpReader.h"
#include "kqcore/libs/rtp/RtpDebugLog.h"
#include "kqcore/libs/rtp/SdpMedia.h"
#include "kqcore/libs/rtp/SenderOrReceiver.h"

namespace io {
class Dgram;
}

namespace rtp {

class RtcpWriter;
class RtpPeerConnection;
class SdpSession;
struct RtpPacket;

enum MediaType : uint32_t { kAudio = 0, kVideo = 1 };

// "audio", "video", else null.
const char* mediaTypeName(uint32_t type);
// The reverse, ignoring case; -1 for anything else, null included.
int mediaTypeFromName(const char* name);

class Track : public plat::Timer::Callback {
 public:
  enum PauseState : uint32_t { kPlaying = 0, kPausing = 1, kPaused = 2 };
  // A sender needs room for this much payload behind the RTP header.
  static constexpr int kMinPayload = 1;
  // An SR interval grows to this.
  static constexpr int kMaxSrIntervalMs = 10000;

  // The reception statistics of the peer's source.
  struct Stats {
    uint32_t ssrc = 0;
    uint32_t extHighestSeq = 0;
    uint32_t jitter = 0;
    uint32_t lastSeqBeforePause = 0;
    uint8_t srReceived = 0;
    uint8_t rrtrReceived = 0;
    uint8_t jitterPrimed = 0;
    uint8_t seqPrimed = 0;
    uint64_t lastSrNtp = 0;
    plat::Time lastSrArrival = 0;
    uint64_t lastRrtrNtp = 0;
    plat::Time lastRrtrArrival = 0;
    uint32_t lastTransit = 0;
    uint32_t lastPayloadType = 0;
    uint32_t expectedSeq = 0;
    int32_t cumulativeLost = 0;
    int32_t intervalLost = 0;
    int32_t intervalExpected = 0;

    void reset(uint32_t newSsrc) { *this = Stats{.ssrc = newSsrc}; }
  };

  // A track for a remote media line.
  Track(RtpPeerConnection* peer, uint32_t mediaType, const char* profile);
  // A receiving track the peer connection adds itself.
  Track(RtpPeerConnection* peer, ReceiverFactory& factory);
  ~Track() override;
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Replaces (and destroys) the sender and asks for a new exchange; a new
  // sender gets a fresh SSRC and starts playing.
  void setSender(Sender* sender);
  // Offers nothing from now on and rejects what is offered.
  void stop();

  void addToOffer(SdpSession& session);
  void answerOffer(const SdpSession& remoteSession, const SdpMedia& remoteMedia,
                   SdpSession& answerSession, bool isNew);
  void applyAnswer(const SdpMedia& remoteMedia);

  // RTP of the peer's source; `now` is its arrival.
  void rtpReceived(const RtpPacket& packet, plat::Time now);
  // RTP that carries our own SSRC: the peer collides with us.
  void ownSsrcReceived();
  void reportReceived(const RtcpReader::Record& r, plat::Time now);
  void handleNack(int count, const uint16_t* seqs);
  void handleFir(int count, const uint32_t* ssrcs);
  void pauseResumeRequest(const RtcpReader::Record& r);
  void pauseResumeNotification(const RtcpReader::Record& r);
  void resumeAckReceived(uint16_t pauseId);
  // The sender stopped after a PAUSE; `lastSeq` is its last packet's
  // extended sequence number.
  void pauseCompleted(uint32_t lastSeq);

  // The peer connection's peer has gone silent or been heard again
  // (RtpPeerConnection::peerAway): the sender looks again at whether to send.
  void peerAwayChanged();
  bool peerAway() const;

  // What a sender may put behind the RTP header.
  int maxPayload() const;
  io::Dgram* dgram() const;
  const char* peerAddress() const;
  void requestNegotiation(bool offerRequired);

  // The report block about the peer's source; restarts the interval.
  RtcpReportBlock makeReportBlock(plat::Time now);

  bool handleTimeout(plat::Timer* timer) override;

  const plat::Uuid& identity() const noexcept { return identity_; }
  uint32_t mediaType() const noexcept { return mediaType_; }
  const plat::String& profile() const noexcept { return profile_; }
  const plat::String& mid() const noexcept { return mid_; }
  const plat::String& cname() const noexcept { return cname_; }
  uint32_t ssrc() const noexcept { return ssrc_; }
  uint32_t pendingSsrc() const noexcept { return pendingSsrc_; }
  void clearPendingSsrc() noexcept { pendingSsrc_ = 0; }
  const Stats& stats() const noexcept { return stats_; }
  const SdpMedia& remoteDescription() const noexcept { return remote_; }
  bool stopped() const noexcept { return stopped_ != 0; }
  uint32_t pauseState() const noexcept { return pauseState_; }
  uint16_t pauseId() const noexcept { return uint16_t(pauseId_); }
  uint32_t pausedParam() const noexcept { return pausedParam_; }
  bool remotePaused() const noexcept { return remotePaused_ != 0; }
  Sender* sender() const noexcept { return sender_.get(); }
  Receiver* receiver() const noexcept { return receiver_.get(); }
  const plat::Timer& srTimer() const noexcept { return srTimer_; }
  const plat::Timer& rrTimer() const noexcept { return rrTimer_; }

 private:
  void init();
  SenderOrReceiver* side() const;
  // The peer receives (its bit 1) / sends (bit 0).
  bool peerReceives() const { return (remote_.direction & SdpMedia::kRecvOnly) != 0; }
  bool peerSends() const { return (remote_.direction & SdpMedia::kSendOnly) != 0; }
  void takeNewPendingSsrc(const std::vector<uint32_t>& exclusions);
  void checkPayloadTypes(const std::vector<MediaFormat>& formats);
  void addLineTail(SdpMedia& m) const;
  void usePendingSsrc();
  void completeExchange();
  void sendReports(plat::Time now, bool srDue, bool rrForced);
  bool writeSr(RtcpWriter& w, plat::Time now, bool withBlock);
  void sendBye(uint32_t ssrc, const char* reason);
  void sendPauseResume(uint32_t sender, uint32_t target, uint8_t type, uint16_t id,
                       uint32_t parameter, const char* label);
  // (now - lsr - delay) in 1/65536 s, limited to 0..60 s, as 100-ns units.
  static plat::Time roundTrip(plat::Time now, uint32_t lsr, uint32_t delay);
  plat::Time now() const;

  plat::Uuid identity_;
  RtpPeerConnection* peer_;
  uint32_t mediaType_;
  plat::String profile_;
  plat::String mid_;
  plat::String cname_;
  uint32_t ssrc_ = 0;
  uint32_t pendingSsrc_ = 0;
  Stats stats_;
  SdpMedia remote_;
  std::vector<MediaFormat> acceptedFormats_;
  uint8_t stopped_ = 0;
  uint8_t remotePaused_ = 0;
  uint16_t requestPauseId_ = 0;
  uint32_t pauseState_ = kPlaying;
  uint32_t pauseId_ = 0;
  uint32_t pausedParam_ = 0xFFFFFFFF;
  uint32_t packetsSinceRr_ = 0;
  plat::Timer srTimer_{this};
  plat::Timer rrTimer_{this};
  plat::Timer requestTimer_{this};
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<Sender> sender_;
  RtpDebugLog debugLog_;
};

}  // namespace rtp
