// The sending side of an audio track: takes part in negotiation through the
// codec registry, chooses the format to send, starts and stops the capture
// with the track's direction and pause state (and lets it go while the peer
// is away, Track::peerAway), sends what the packetizer
// makes, and feeds the loss rate of receiver reports back to the encoder.
// Runs on the connection's event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/rtp/MediaFormat.h"
#include "kqcore/libs/rtp/RtpDebugLog.h"
#include "kqcore/libs/rtp/SenderOrReceiver.h"
#include "kqcore/libs/rtpenc/AudioPacketizer.h"

namespace aud {
class AudioSource;
}

namespace rtp {

class Track;

class AudioSender : public Sender, public AudioPacketizer::Callback {
 public:
  using Clock = plat::Time (*)();

  // `source` must outlive the sender. The packetizer runs on its own thread
  // when `_AudioPacketizerType` is "Threaded" (any case) and fewer than
  // `_AudioPacketizerThreadsMax` such threads exist, else on this thread.
  AudioSender(Track* track, aud::AudioSource* source, Clock clock = &plat::getMonoTime);
  ~AudioSender() override;
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;

  void negotiated() override;
  void pauseStateChanged() override;
  void addFormats(SdpMedia& media, int& nextPayloadType) override;
  void addFormat(const MediaFormat& format, SdpMedia& media, int& nextPayloadType) override;
  bool acceptFormat(const MediaFormat& offered, MediaFormat& answer) override;
  // When no offered format is a good match for the capture, asks for an
  // exchange in which this side offers.
  void selectFormats(const std::vector<MediaFormat>& offered, std::vector<MediaFormat>& answer,
                     std::vector<MediaFormat>& accepted) override;
  void receiverReport(plat::Time now, plat::Time rtt, uint32_t extHighestSeq,
                      int32_t cumulativeLost) override;
  void nack(int, const uint16_t*) override {}
  void fir(int, const uint32_t*) override {}
  bool senderInfo(int& clockRate, uint32_t& packetCount, uint32_t& octetCount,
                  RtcpWriter& writer) override;

  void formatChanged() override;
  void packetsReady(std::vector<AudioPacket>& packets) override;

  // For tests and diagnostics.
  bool sending() const noexcept { return sending_; }
  bool threaded() const noexcept { return threaded_; }
  // Payload type -1 while none is chosen.
  const MediaFormat& format() const noexcept { return format_; }
  AudioPacketizer* packetizer() const noexcept { return packetizer_.get(); }
  // How many senders with a packetizer thread exist in the process.
  static int threadedCount();

 private:
  void updateSending();
  void chooseFormat();

  Track* track_;
  aud::AudioSource* source_;
  bool sending_ = false;
  // The capture was let go while the peer is away.
  bool released_ = false;
  uint32_t lastSeqSent_ = 0xFFFFFFFF;
  uint64_t packetsSent_ = 0;
  uint64_t bytesSent_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t lastHighestSeq_ = 0xFFFFFFFF;
  uint32_t lastCumulativeLost_ = 0;
  uint64_t packetsSinceSsrc_ = 0;
  uint64_t bytesSinceSsrc_ = 0;
  // Wide enough that no run of reports overflows them.
  int64_t acked_ = 0;
  int64_t lost_ = 0;
  plat::Time lastLossUpdate_;
  RtpDebugLog debugLog_;
  MediaFormat format_;
  std::unique_ptr<AudioPacketizer> packetizer_;
  bool threaded_ = false;
  bool goodMatch_ = false;
  plat::String lastSendError_;
};

}  // namespace rtp
