// Test fixture of the video sender: a fake video source, a scripted encoder
// factory that also names the codec, a transport that keeps the round-trip
// attachment, and a peer connection on the fake clock whose video track
// gets a real VideoSender.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rtp/RtpPacket.h"
#include "kqcore/libs/rtp/RtpTestPeer_test.h"
#include "kqcore/libs/rtp/VideoEncoder.h"
#include "kqcore/libs/rtp/VideoSender.h"

namespace rtp {
namespace test {

class AttachingDgram : public FakeDgram {
 public:
  void* attachment() override { return att; }
  void setAttachment(void* a) override { att = a; }
  void* att = nullptr;
};

struct RegionLost {
  rfb::Region region;
  bool refresh;
  bool noCopy;
};

class FakeVideoSource : public VideoSource {
 public:
  FakeVideoSource() : fb(rfb::PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0), screen) {}

  void startVideo(VideoSender* s) override {
    sender = s;
    starts++;
  }
  void regionLost(const rfb::Region& r, bool refresh, bool noCopy) override {
    lost.push_back({r, refresh, noCopy});
  }
  rfb::Rect getFramebufferRect() override { return screen; }
  void setPixelFormat(const rfb::PixelFormat& f) override { pf = f; }
  const rfb::PixelFormat& getPixelFormat() override { return pf; }
  void stopVideo() override { stops++; }

  // The union of what came back with these flags.
  rfb::Region lostWith(bool refresh, bool noCopy) const {
    rfb::Region all;
    for (const RegionLost& l : lost)
      if (l.refresh == refresh && l.noCopy == noCopy) all.unionWith(l.region);
    return all;
  }

  static constexpr rfb::Rect screen{0, 0, 128, 64};
  rfb::ManagedPixelBuffer fb;
  rfb::PixelFormat pf;
  VideoSender* sender = nullptr;
  int starts = 0;
  int stops = 0;
  std::vector<RegionLost> lost;
};

// Each frame becomes a CopyRect packet for the copied area (when there is
// one), then one packet per rectangle of the changed area, `packetBytes`
// long, the last with the marker.
class RectEncoder : public VideoEncoder {
 public:
  RectEncoder(VideoEncoderCallback* cb, const MediaFormat& f, int bytes)
      : VideoEncoder(cb, f), bytes_(bytes) {}
  void startFrame(const VideoFrame& frame) override {
    parts_.clear();
    if (!frame.copied.isEmpty()) parts_.push_back({frame.copied, true});
    const rfb::RgnRect* b = frame.changed.boxes();
    for (int64_t i = 0; i < frame.changed.numRects(); i++)
      parts_.push_back({rfb::Region(rfb::Rect(b[i])), false});
    time_ = frame.time;
  }
  bool encode(uint32_t& pixels) override {
    std::vector<uint8_t> payload(size_t(bytes_), 0x5a);
    pixels = 0;
    for (size_t i = 0; i < parts_.size(); i++) {
      pixels += uint32_t(parts_[i].region.getBoundingRect().area());
      callback_->writePacket(i + 1 == parts_.size(), time_, bytes_, payload.data(),
                             parts_[i].region, parts_[i].copy);
    }
    return true;
  }
  void alignRegion(rfb::Region& region, const rfb::Point& origin) override {
    region = region.alignedToGrid(rfb::Point(16, 16), origin);
  }

 private:
  struct Part {
    rfb::Region region;
    bool copy;
  };
  int bytes_;
  int64_t time_ = 0;
  std::vector<Part> parts_;
};

class RectEncoderFactory : public VideoEncoderFactory, public VideoCodecInfo {
 public:
  VideoCodecInfo* codecInfo() override { return this; }
  VideoEncoder* createEncoder(VideoEncoderCallback* cb, const MediaFormat& f) override {
    if (failCreate) throw plat::Exception("no encoder");
    return new RectEncoder(cb, f, packetBytes);
  }
  const char* codecName() const override { return "VP8"; }
  void addFormats(std::vector<MediaFormat>& formats, int payloadType) override {
    formats.emplace_back(payloadType, "VP8", 90000, nullptr, nullptr);
  }
  bool matchFormat(const MediaFormat& offered, MediaFormat*) override {
    return offered.encodingName.get() && std::string("VP8") == offered.encodingName.get();
  }
  int packetBytes = 400;
  bool failCreate = false;
};

// Gives the offered video track a VideoSender on the fake clock.
class VideoSenderOwner : public FakeOwner {
 public:
  void trackOffered(Track* t, const SdpMedia& m, SdpSession&, bool) override {
    if (m.media.get() == std::string("video") && !t->sender())
      t->setSender(new VideoSender(t, source, factory, nullptr, &readFakeNow));
  }
  FakeVideoSource* source = nullptr;
  RectEncoderFactory* factory = nullptr;
};

struct WirePacket {
  uint16_t seq;
  bool marker;
  uint32_t ssrc;
  size_t size;
  plat::Time at;
};

class VideoSenderTest : public testing::Test {
 protected:
  VideoSenderTest() {
    timers.setClock(&readFakeNow);
    fakeNow() = 1000 * plat::kTimeUnitsPerSec;
    // Encoding on the fake clock's timers keeps the tests in step.
    videoPacketiserTypeParam().setParam("Timer", 10);
    owner.source = &source;
    owner.factory = &factory;
    dgram = new AttachingDgram;
    shared.reset(dgram);
  }
  ~VideoSenderTest() override {
    peer.reset();
    videoPacketiserTypeParam().unsetParam(10, true);
  }

  // The viewer's offer answered: the sender is negotiated and asks for a
  // frame.
  void start() {
    peer = std::make_unique<RtpPeerConnection>(&owner, shared, "127.0.0.1");
    peer->setClock(&readFakeNow);
    ASSERT_TRUE(peer->handleRemoteOffer(viewerOffer().c_str(), true));
    peer->takeLocalAnswer(false);
    for (const plat::SharedPtr<Track>& t : peer->tracks())
      if (t->mediaType() == kVideo) track = t.get();
    ASSERT_NE(track, nullptr);
    sender = dynamic_cast<VideoSender*>(track->sender());
    ASSERT_NE(sender, nullptr);
  }

  // Hands the frame the sender asked for over, lets it be encoded and gives
  // the pacing 10 ms to send it.
  void deliver(const rfb::Region& changed, const rfb::Region& copied = {}, int dx = 0, int dy = 0) {
    ASSERT_EQ(sender->frameState(), VideoSender::ST_GRABBING);
    VideoChanges c;
    c.changed = changed;
    c.copied = copied;
    c.dx = dx;
    c.dy = dy;
    sender->frameReady(&source.fb, &source.fb, c);
    advanceMs(10);
  }

  void runDue() { timers.processTimers(); }
  // Moves the clock in 1-ms steps, running the timers due.
  void advanceMs(int ms) {
    runDue();
    for (int i = 0; i < ms; i++) {
      fakeNow() += plat::kTimeUnitsPerMs;
      runDue();
    }
  }

  // The RTP packets sent since the last call; RTCP is left out.
  std::vector<WirePacket> takeRtp() {
    std::vector<WirePacket> out;
    for (const FakeDgram::Sent& s : dgram->sent) {
      RtpPacket p = RtpPacket::parse(int(s.bytes.size()), s.bytes.data());
      if (p.valid && p.payloadType == 96)
        out.push_back({p.seq, p.marker != 0, p.ssrc, s.bytes.size(), s.at});
    }
    dgram->sent.clear();
    return out;
  }

  // A receiver report acknowledging everything up to `seq`.
  void ack(uint32_t seq, int32_t lost = 0) {
    sender->receiverReport(fakeNow(), 20 * plat::kTimeUnitsPerMs, seq, lost);
  }

  plat::TimerManager timers;
  FakeVideoSource source;
  RectEncoderFactory factory;
  VideoSenderOwner owner;
  AttachingDgram* dgram;
  plat::SharedPtr<io::Dgram> shared;
  std::unique_ptr<RtpPeerConnection> peer;
  Track* track = nullptr;
  VideoSender* sender = nullptr;
};

}  // namespace test
}  // namespace rtp
