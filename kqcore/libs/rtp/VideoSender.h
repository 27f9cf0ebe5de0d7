// The sending side of a video track: pulls frames of screen changes from the
// video source, has them packetised, and sends the packets paced by a BBR
// model. Losses are never repaired by resending: the lost screen area is
// marked changed again at the source, and what that cannot repair (copied
// areas, time-outs) a key frame refreshes, spread over several frames.
// Runs on the connection's event-loop thread.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/io/BbrCallback.h"
#include "kqcore/base/io/BbrModel.h"
#include "kqcore/base/io/RtoModel.h"
#include "kqcore/base/io/WindowedFilter.h"
#include "kqcore/base/plat/CircularVector.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rtp/RtpDebugLog.h"
#include "kqcore/libs/rtp/SenderOrReceiver.h"
#include "kqcore/libs/rtp/VideoPacketiser.h"
#include "kqcore/libs/rtp/VideoSource.h"

namespace plat {
class BoolParameter;
class IntParameter;
}  // namespace plat

namespace rtp {

class Track;
class VideoCodecInfo;
class VideoEncoderFactory;

class VideoSender : public Sender,
                    public VideoSourceCallback,
                    public VideoPacketiser::Callback,
                    public plat::Timer::Callback {
 public:
  enum FrameState : uint32_t { ST_GRABBING = 0, ST_ENCODING = 1, ST_WAITING = 2 };
  using Clock = plat::Time (*)();

  // `codecInfo` null: the factory's own.
  VideoSender(Track* track, VideoSource* source, VideoEncoderFactory* factory,
              VideoCodecInfo* codecInfo = nullptr, Clock clock = &plat::getMonoTime);
  ~VideoSender() override;
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  void negotiated() override;
  void pauseStateChanged() override;
  void addFormats(SdpMedia& media, int& nextPayloadType) override;
  bool acceptFormat(const MediaFormat& offered, MediaFormat& answer) override;
  void receiverReport(plat::Time now, plat::Time rtt, uint32_t extHighestSeq,
                      int32_t cumulativeLost) override;
  void nack(int count, const uint16_t* seqs) override;
  void fir(int count, const uint32_t* ssrcs) override;
  bool senderInfo(int& clockRate, uint32_t& packetCount, uint32_t& octetCount,
                  RtcpWriter& writer) override;

  void frameReady(rfb::PixelBuffer* target, rfb::PixelBuffer* source,
                  const VideoChanges& changes) override;
  bool handleTimeout(plat::Timer* timer) override;
  void packetsReady(std::vector<VideoPacket>& packets, uint32_t ssrc, bool frameComplete) override;
  void packetiseFailed(const char* text) override;

  // A SetColourMapEntries: the palette entries go with the next frame.
  // Returns the first index of the range now pending.
  uint32_t addColourMapRange(uint32_t first, uint32_t count);

  // For tests and diagnostics.
  uint32_t frameState() const noexcept { return state_; }
  bool active() const noexcept { return active_; }
  bool encoderReady() const noexcept { return encoderReady_; }
  const rfb::Region& keyRegion() const noexcept { return keyRegion_; }
  uint32_t colourMapFirst() const noexcept { return cmFirst_; }
  uint32_t colourMapEnd() const noexcept { return cmEnd_; }
  const plat::Timer& keyTimer() const noexcept { return keyTimer_; }
  const plat::Timer& rtoTimer() const noexcept { return rtoTimer_; }
  size_t queuedPackets() const noexcept { return queue_.sendQueue.size(); }
  size_t inFlightPackets() const noexcept { return queue_.inFlight.size(); }
  size_t timedOutPackets() const noexcept { return queue_.rtod.size(); }
  size_t possiblyLostPackets() const noexcept { return queue_.possLost.size(); }
  const io::BbrModel& bbr() const noexcept { return queue_.bbr; }
  const io::RtoModel& rto() const noexcept { return queue_.rto; }

  static plat::IntParameter& keyIntervalFramesParam();
  static plat::IntParameter& keyIntervalMsParam();
  static plat::IntParameter& keyRefreshPeriodParam();
  static plat::IntParameter& rtoRttVarMultiplierParam();
  static plat::IntParameter& captureDelayParam();
  static plat::IntParameter& maxPacketizeDelayParam();
  static plat::BoolParameter& keyFramesEnabledParam();
  static plat::IntParameter& shortKeyIntervalMsParam();
  static plat::IntParameter& maxSendRateParam();

 private:
  // What is kept of a packet once it has left the send queue.
  struct PacketRecord {
    rfb::Region region;
    uint8_t hasCopyRect = 0;
    uint8_t marker = 0;
    uint32_t size = 0;
    uint16_t seq = 0;
    uint16_t frameNumber = 0;
    io::BbrPacketState stamp;
  };
  using Records = plat::CircularVector<PacketRecord>;

  class Queue : public io::BbrCallback {
   public:
    Queue(VideoSender* owner, Clock clock);
    int32_t sendPackets(plat::Time now, int32_t maxBytes) override;
    int32_t maxPacketSize() override;
    int32_t bytesInFlight() override { return int32_t(bytesInFlight_); }
    int32_t dataPending() override { return int32_t(bytesQueued); }
    int32_t retransmitPending() override { return 0; }
    int32_t packetsInFlight() override { return int32_t(inFlight.size()); }
    void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

    // Forgets every packet, queued or sent.
    void discard();

    VideoSender* owner;
    io::BbrModel bbr;
    plat::CircularVector<VideoPacket> sendQueue;
    Records inFlight, rtod, possLost;
    uint32_t bytesQueued = 0;
    uint32_t bytesInFlight_ = 0;
    uint32_t avgPacketSize = 0;
    uint32_t recoveryRemaining = 0;
    uint32_t recoveryRoundEnd = 0;
    uint32_t copyRects = 0;
    io::RtoModel rto;
    uint16_t ackedFrame = 0xFFFF;
    plat::String lastError;
  };

  void setUpEncoder();
  void checkActivity();
  void checkPauseCompleted();
  void maybeGrab();
  void requestFrame();
  void frameFinished();
  void startKeyFrame();
  void addKeySlice();
  void keyFrameBookkeeping(VideoChanges& c, const rfb::Rect& frameRect, plat::Time now);
  void armKeyTimerShort();
  void armRtoTimer(plat::Time now);
  void retransmitTimeout(plat::Time now);
  void enqueue(std::vector<VideoPacket>& packets, plat::Time now);
  // Takes `count` acknowledged records off, timed-out first; into the
  // possibly-lost list when `possiblyLost`. Returns the in-flight bytes
  // taken off; `newest` gets the newest record's stamp.
  uint32_t takeAcked(uint32_t count, bool possiblyLost, io::BbrPacketState& newest);
  // Hands the screen area of packets that will never be sent back.
  void dropPackets(const std::vector<VideoPacket>& packets);
  void discardQueues();
  void addFrameTime(plat::Time& bucket, plat::Time now);
  plat::Time now() const { return clock_(); }
  void logSessionStats();
  friend class Queue;

  Track* track_;
  VideoSource* source_;
  VideoEncoderFactory* factory_;
  VideoCodecInfo* codecInfo_;
  Clock clock_;
  RtpDebugLog debugLog_;
  std::unique_ptr<VideoPacketiser> packetiser_;
  bool threaded_ = false;

  uint32_t keyIntervalFrames_;
  uint32_t keyRefreshPeriod_;
  plat::Time keyIntervalTime_;

  uint32_t cmFirst_ = 0;
  uint32_t cmEnd_ = 0;

  uint32_t framesSinceKey_ = 0;
  plat::Time lastKeyTime_ = 0;
  plat::Time sessionStart_ = 0;

  plat::Time waitingForChanges_ = 0;
  plat::Time encoding_ = 0;
  plat::Time waitingForSend_ = 0;
  plat::Time lastStateChange_ = 0;

  uint64_t statPixels_ = 0;
  uint64_t statRawBytes_ = 0;
  uint64_t statEncodedBytes_ = 0;

  uint32_t ssrc_ = 0;
  uint32_t lastAckedSeq_ = 0xFFFFFFFF;
  int32_t lastCumulativeLost_ = 0;
  int32_t nackedLosses_ = 0;
  uint64_t packetsSent_ = 0;
  uint64_t octetsSent_ = 0;
  uint32_t lastSentExtSeq_ = 0xFFFFFFFF;

  uint32_t state_ = ST_WAITING;
  bool active_ = false;
  bool encoderReady_ = false;
  bool pixelFormatSet_ = false;
  bool lastLossy_ = false;
  bool keyWanted_ = false;
  bool keyExpiryPending_ = false;

  rfb::Region keyRegion_;
  plat::Timer rtoTimer_{this};
  plat::Timer keyTimer_{this};
  Queue queue_;

  uint16_t lastFrameNumber_ = 0;
  uint16_t keyStartFrame_ = 0xFFFF;
  // The screen area of the frame being encoded, handed back when its
  // packets are dropped.
  rfb::Region encodingRegion_;

  plat::Time handOverTime_ = 0;
  uint32_t frameCounter_ = 0;
  io::WindowedFilter<plat::Time, uint32_t, true> delayFilter_{5};
};

}  // namespace rtp
