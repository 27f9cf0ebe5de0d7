// The protocol object of 6.0: ClientInit carries the viewer's SDP offer and
// ServerInit the answer; message 25 renegotiates in either direction. The
// desktop goes to the viewer as RTP video over the connection's media
// datagram, encoded by the RFB video codec, and the desktop's sound as an
// RTP audio track; the RFB stream keeps input, clipboard, extensions, cipher
// control and the cursor.
#pragma once

#include <memory>

#include "kqcore/base/rdr/ByteReader.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/libs/rfb/SProtoV6NoRtp.h"
#include "kqcore/libs/rfb/VideoEncoderFactoryRfb.h"
#include "kqcore/libs/rtp/RtpPeerConnectionCallback.h"

namespace aud {
class AudioSource;
}
namespace rtp {
class RtpPeerConnection;
class VideoSource;
}  // namespace rtp

namespace rfb {

class SMsgWriterV6;

class SProtoV6 : public SProtoV6NoRtp,
                 public rtp::RtpPeerConnectionCallback,
                 public VideoEncoderFactoryRfb::Callback {
 public:
  explicit SProtoV6(SConnection* conn);
  ~SProtoV6() override;

  void writeServerInit() override;
  void writeSetColourMapEntries(int first, int count, const ColourMap& cm) override;
  bool readInitData() override;
  bool readReInitData() override;
  void viewPermissionChanged() override;
  void aboutToClose() override;
  void mediaDgramChanged() override;
  // Before ClientInit only: a media session stays with its process.
  void serialize(rdr::OutStream& os) override;

  // rtp::RtpPeerConnectionCallback
  void trackOffered(rtp::Track* track, const rtp::SdpMedia& offered, rtp::SdpSession& answer,
                    bool isNew) override;
  void trackDestroyed(rtp::Track* track) override;
  void sendOffer(const char* text) override;
  void trackNegotiated(rtp::Track*) override {}

  // VideoEncoderFactoryRfb::Callback
  std::vector<int32_t> getEncodings() override;
  PixelFormat getPixelFormat() override { return encoderPixelFormat; }
  Rect getFramebufferRect() override;
  int32_t getPreferredEncoding() override;

  rtp::RtpPeerConnection* session() const noexcept { return rtpSession.get(); }
  rtp::Track* videoTrack() const noexcept { return video; }
  rtp::Track* audioTrack() const noexcept { return audio; }

 private:
  // Gives the video track a sender over the owner's current source, or
  // none without one.
  void attachVideo();
  rtp::VideoSource* ownerVideoSource();
  // Likewise for the audio track and the owner's audio source.
  void attachAudio();
  aud::AudioSource* ownerAudioSource();
  // Detaches the sender, then ends the session.
  void closeMedia();
  SMsgWriterV6& writerV6();

  PixelFormat encoderPixelFormat;
  rdr::ByteReader sdpReader;
  bool adoptTracks = false;
  bool shared = false;
  // The fixed part of ClientInit or message 25 has been read.
  bool headerRead = false;
  uint8_t reInitKind = 0;
  bool reInitProvisional = false;
  rtp::Track* video = nullptr;
  rtp::VideoSource* videoSource = nullptr;
  rtp::Track* audio = nullptr;
  aud::AudioSource* audioSource = nullptr;
  VideoEncoderFactoryRfb encoderFactory{this};
  std::unique_ptr<rtp::RtpPeerConnection> rtpSession;
};

class SProtoV6Factory : public SProtoFactory {
 public:
  static SProtoV6Factory& instance();
  SProto* create(SConnection* conn) override;
  // 6.0 while the version is still being chosen; after that only over a
  // transport with a datagram path and with a suite configured for it.
  Version getVersion(SConnection* conn) override;
};

}  // namespace rfb
