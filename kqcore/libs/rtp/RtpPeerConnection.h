// One RTP session between the server and a protocol 6.0 viewer: the SDP
// offer/answer exchange (the texts travel in the RFB stream), the tracks it
// creates, and the one datagram transport that all media and RTCP share
// (BUNDLE, rtcp-mux). Everything runs on the viewer connection's event loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/plat/CircularVector.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/libs/rtp/RtpDebugLog.h"
#include "kqcore/libs/rtp/RtpPeerConnectionCallback.h"
#include "kqcore/libs/rtp/SdpSession.h"
#include "kqcore/libs/rtp/Track.h"

namespace plat {
class LogSrc;
}

namespace rtp {

class RtpPeerConnection : public io::DgramHandler, public plat::Timer::Callback {
 public:
  enum class SdpPending { OFFER = 0, ANY = 1, NONE = 2 };
  enum State : uint32_t {
    STABLE = 0,
    REMOTE_OFFER = 1,
    LOCAL_PRANSWER = 2,
    LOCAL_OFFER = 3,
    REMOTE_PRANSWER = 4,
  };
  // "STABLE" ... "REMOTE_PRANSWER", "unknown" beyond.
  static const char* stateName(uint32_t state);
  // "RtpPeerConnection".
  static plat::LogSrc& logSrc();

  // A datagram held back until its SSRC is mapped.
  struct HeldPacket {
    int length = 0;
    uint8_t bytes[1500];
  };
  static constexpr size_t kMaxHeldPackets = 128;
  static constexpr int kHoldMs = 2000;
  // RTP's receiver time-out turned round: when nothing at all has come from
  // the peer over the media's path for four report intervals, the peer
  // counts as gone and the tracks' media stops, until it is heard again.
  // Longer than an idle association goes between heartbeats (31 s), so a
  // viewer that is still there never falls silent for it.
  static constexpr int kPeerTimeoutMs = 4 * Track::kMaxSrIntervalMs;
  // How often a gone peer is looked for.
  static constexpr int kPeerReturnCheckMs = 1000;

  RtpPeerConnection(RtpPeerConnectionCallback* callback, plat::SharedPtr<io::Dgram> dgram,
                    const char* peerAddress);
  ~RtpPeerConnection() override;
  RtpPeerConnection(const RtpPeerConnection&) = delete;
  RtpPeerConnection& operator=(const RtpPeerConnection&) = delete;

  void setDgram(plat::SharedPtr<io::Dgram> dgram);

  // False when a simultaneous offer was ignored (cancelLocal false).
  bool handleRemoteOffer(const char* text, bool cancelLocal);
  plat::String takeLocalAnswer(bool provisional);
  void handleRemoteAnswer(const char* text, bool provisional);
  plat::String takeLocalOffer();
  // A track changed outside an exchange.
  void requestNegotiation(bool offerRequired);
  Track* addTrack(ReceiverFactory& factory);

  // An SSRC that is none of `exclusions`, no track's and not the peer's.
  uint32_t newSsrc(int count, const uint32_t* exclusions);
  bool isSsrcInUse(uint32_t ssrc) const;
  bool hasTrackWithMid(const char* mid) const;
  plat::SharedPtr<Track> findTrackById(const unsigned char* id) const;

  // The largest datagram a track may send.
  int maxPacketSize();
  // Sends one RTCP datagram; failures are logged once per distinct text.
  void sendRtcp(int length, const uint8_t* bytes, const char* label);

  void dgramReadable(io::Dgram* dgram) override;
  bool isRtcp(int length, const uint8_t* bytes) const;
  bool handlePacket(int length, const uint8_t* bytes);
  bool handleRtcp(int length, const uint8_t* bytes);
  bool handleRtp(int length, const uint8_t* bytes);
  void queuePacket(int length, const uint8_t* bytes);
  void processQueue();

  bool handleTimeout(plat::Timer* timer) override;

  // Nothing came from the peer for kPeerTimeoutMs; only on a path that
  // tells when it last heard from the peer (io::Dgram::lastReceived).
  bool peerAway() const noexcept { return peerAway_; }
  const plat::Timer& peerTimer() const noexcept { return peerTimer_; }

  // The clock of reports and statistics; tests put in their own.
  void setClock(plat::TimerManager::Clock clock) noexcept { clock_ = clock; }
  plat::Time now() const { return clock_(); }

  RtpPeerConnectionCallback* callback() const noexcept { return callback_; }
  io::Dgram* dgram() const noexcept { return dgram_.get(); }
  const char* peerAddress() const noexcept { return peerAddress_.c_str(); }
  uint32_t state() const noexcept { return state_; }
  SdpPending sdpPending() const noexcept { return sdpPending_; }
  const std::vector<plat::SharedPtr<Track>>& tracks() const noexcept { return tracks_; }
  const SdpSession* currentLocal() const noexcept { return currentLocal_.get(); }
  const SdpSession* currentRemote() const noexcept { return currentRemote_.get(); }
  const SdpSession* pendingLocal() const noexcept { return pendingLocal_.get(); }
  const SdpSession* pendingRemote() const noexcept { return pendingRemote_.get(); }
  size_t heldPacketCount() const noexcept { return heldPackets_.size(); }
  const plat::Timer& negotiationTimer() const noexcept { return negotiationTimer_; }
  const plat::Timer& queueTimer() const noexcept { return queueTimer_; }

 private:
  void stateOk(const char* operation, uint32_t first, uint32_t second) const;
  std::unique_ptr<SdpSession> createOffer();
  std::unique_ptr<SdpSession> createAnswer(const SdpSession& offer);
  void applyRemoteAnswer(const SdpSession& answer, const SdpSession& offer);
  void setTracks(std::vector<plat::SharedPtr<Track>> newTracks);
  plat::String generateMid(const std::vector<plat::String>& used) const;
  void armNegotiation();
  static void logPacketError(const plat::Exception& e);
  void handleRtcpRecords(const std::vector<RtcpReader::Record>& records, bool& unknown);
  // Looks at the path's last arrival, tells the tracks when the peer went
  // or came back, and arms the peer timer for the next look.
  void checkPeer();

  RtpPeerConnectionCallback* callback_;
  plat::SharedPtr<io::Dgram> dgram_;
  plat::String peerAddress_;
  int maxPacketCache_ = -1;
  SdpPending sdpPending_ = SdpPending::NONE;
  uint32_t state_ = STABLE;
  plat::Timer negotiationTimer_{this};
  std::vector<plat::SharedPtr<Track>> tracks_;
  std::map<uint32_t, plat::SharedPtr<Track>> remoteSsrcs_;
  std::map<uint32_t, plat::SharedPtr<Track>> localSsrcs_;
  plat::String lastRtcpError_;
  RtpDebugLog debugLog_;
  std::unique_ptr<SdpSession> currentLocal_;
  std::unique_ptr<SdpSession> currentRemote_;
  std::unique_ptr<SdpSession> pendingLocal_;
  std::unique_ptr<SdpSession> pendingRemote_;
  plat::CircularVector<std::unique_ptr<HeldPacket>, 4> heldPackets_;
  plat::Timer queueTimer_{this};
  bool mappingChanged_ = false;
  plat::Timer peerTimer_{this};
  bool peerAway_ = false;
  // Routing needs no SDES item.
  RtcpReader reader_{false};
  plat::TimerManager::Clock clock_ = &plat::getMonoTime;
};

}  // namespace rtp
