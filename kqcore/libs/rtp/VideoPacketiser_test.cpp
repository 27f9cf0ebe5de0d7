/*
 * Runs the timer and threaded packetisers through the same scripted frames and compares what their
 * owner sees. A test queues frame scripts in the factory; the scripted encoder takes one at each
 * startFrame and plays it step by step, sending payloads back through the packetiser. The recorder
 * keeps each callback as an event, and the harness turns the select loop until the frame has
 * completed or failed. A frame's script must be queued before the frame is handed over. Separate
 * tests cover the worker thread's death and shutdown, and the choice between the variants.
 */
#include "kqcore/libs/rtp/VideoPacketiser.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/TransPixelBuffer.h"
#include "kqcore/libs/rtp/RtpWriter.h"
#include "kqcore/libs/rtp/ThreadedVideoPacketiser.h"
#include "kqcore/libs/rtp/TimerVideoPacketiser.h"
#include "kqcore/libs/rtp/VideoEncoder.h"

namespace rtp {
namespace {

// ---- A scripted encoder ----

// One payload. Its bytes start with the target's pixels of the frame's
// changed area (so the test sees what the encoder read) and continue with a
// pattern.
struct Emit {
  int length;
  bool marker = false;
  bool copyRect = false;
};

// What one encode call does: it sends its payloads first and throws afterwards, so the payloads of
// a failing step already have their packet numbers. kPlatError throws a type that encodeStep
// catches; kForeignError throws a std::runtime_error, which it lets through.
struct Step {
  std::vector<Emit> emits;
  bool done = false;
  uint32_t pixels = 0;
  enum Fail { kNone, kPlatError, kForeignError } fail = kNone;
};

// The last step played must be done or fail, since the encoder has nothing to play after it.
struct FrameScript {
  std::vector<Step> steps;
  bool failStart = false;
};

// `count` payloads of `length` bytes, `perStep` to a step, the last with
// the marker; `pixels` per step.
FrameScript frameOf(int count, int length = 20, int perStep = 7, uint32_t pixels = 10) {
  FrameScript f;
  // For example, 45 payloads at 7 a step make six full steps and a seventh with 3; that one starts
  // at 42, and 42 + 7 reaches 45, so it is marked done.
  for (int i = 0; i < count; i += perStep) {
    Step s;
    s.pixels = pixels;
    for (int j = i; j < count && j < i + perStep; j++) s.emits.push_back({length, j == count - 1});
    s.done = i + perStep >= count;
    f.steps.push_back(s);
  }
  // The loop makes no step for an empty frame, yet the encoder needs one call in which to say that
  // it is done.
  if (count == 0) f.steps.push_back(Step{{}, true, 0});
  return f;
}

// The frames still to be encoded; the encoder takes one at each startFrame.
using Script = std::deque<FrameScript>;

class ScriptedEncoder : public VideoEncoder {
 public:
  ScriptedEncoder(VideoEncoderCallback* cb, const MediaFormat& f, Script* script)
      : VideoEncoder(cb, f), script_(script) {}

  void startFrame(const VideoFrame& frame) override {
    // Taken by value, since the queue's entry goes away on the next line. An empty queue is not
    // checked for.
    frame_ = script_->front();
    script_->pop_front();
    step_ = 0;
    // Thrown after the script has left the queue, so the next frame gets its own script and not
    // this one again.
    if (frame_.failStart) throw plat::ProtocolError("cannot start");
    time_ = frame.time;
    region_ = frame.changed;
    target_ = frame.target;
    pixels_.clear();
  }

  bool encode(uint32_t& pixels) override {
    // The pixels are read when encoding starts, not when the frame is
    // handed over.
    rfb::Rect r = region_.getBoundingRect();
    if (step_ == 0 && !r.isEmpty()) {
      pixels_.resize(size_t(r.area()) * size_t(target_->bytesPerPixel()));
      target_->getImage(pixels_.data(), r);
    }
    // Encoding past the last step makes at() throw std::out_of_range instead of passing unnoticed.
    // The counter moves on here, so the pattern below sees 1 in the first step.
    const Step& s = frame_.steps.at(step_++);
    for (const Emit& e : s.emits) {
      // An 8 x 2 area at two bytes a pixel gives 32 bytes: a payload of 20 holds pixels alone, one
      // of 100 holds 32 bytes of pixels and 68 of pattern. The pattern varies with position and
      // step, so swapped payloads can show up in a byte comparison. A payload that writePacket
      // refuses ends the step here, and the ones after it are not sent.
      std::vector<uint8_t> payload(size_t(e.length));
      for (size_t i = 0; i < payload.size(); i++)
        payload[i] = i < pixels_.size() ? pixels_[i] : uint8_t(i * 13 + step_);
      callback_->writePacket(e.marker, time_, e.length, payload.data(), region_, e.copyRect);
    }
    if (s.fail == Step::kPlatError) throw plat::ProtocolError("broken step");
    if (s.fail == Step::kForeignError) throw std::runtime_error("encoder gone");
    pixels = s.pixels;
    return s.done;
  }

  void alignRegion(rfb::Region& region, const rfb::Point& origin) override {
    region = region.alignedToGrid(rfb::Point(16, 16), origin);
  }

 private:
  Script* script_;
  FrameScript frame_;
  size_t step_ = 0;
  int64_t time_ = 0;
  rfb::Region region_;
  rfb::PixelBuffer* target_ = nullptr;
  std::vector<uint8_t> pixels_;
};

class ScriptedFactory : public VideoEncoderFactory {
 public:
  VideoEncoder* createEncoder(VideoEncoderCallback* cb, const MediaFormat& f) override {
    created++;
    // The packetiser takes ownership. All encoders of one factory share its queue, so replacing an
    // encoder loses no scripts.
    return new ScriptedEncoder(cb, f, &script);
  }
  Script script;
  int created = 0;
};

// ---- What the owner sees ----

struct Packet {
  std::string bytes;
  uint32_t extSeq;
  uint32_t timestamp;
  uint16_t frameNumber;
  bool marker;
  bool hasCopyRect;
  rfb::Region region;
};

// One call of the callback: either a failure with its text, or a batch of packets, which may be
// empty.
struct Event {
  bool failed = false;
  std::string text;
  bool complete = false;
  uint32_t ssrc = 0;
  std::vector<Packet> packets;
};

class Recorder : public VideoPacketiser::Callback {
 public:
  void packetsReady(std::vector<VideoPacket>& packets, uint32_t ssrc, bool complete) override {
    Event e;
    e.complete = complete;
    e.ssrc = ssrc;
    for (VideoPacket& p : packets) {
      // The receiver may take the packets.
      VideoPacket taken = std::move(p);
      e.packets.push_back(
          {std::string(reinterpret_cast<const char*>(taken.buf.data()), size_t(taken.buf.length())),
           taken.extSeq, taken.timestamp, taken.frameNumber, taken.marker, taken.hasCopyRect,
           taken.region});
    }
    // Stored before onComplete runs, because that may start the next frame, whose events belong
    // after this one.
    events.push_back(std::move(e));
    // Set before onComplete, which may clear it again to wait for another frame. A batch from the
    // middle of a frame leaves it as it was.
    ended = ended || complete;
    // The member is emptied before the function is called, so it runs once, and a waiting test can
    // tell from the empty member that it has run.
    if (complete && onComplete) std::exchange(onComplete, nullptr)();
  }
  void packetiseFailed(const char* text) override {
    Event e;
    e.failed = true;
    e.text = text;
    events.push_back(std::move(e));
    ended = true;
  }

  // Every packet handed over, in order.
  std::vector<Packet> packets() const {
    std::vector<Packet> all;
    for (const Event& e : events) all.insert(all.end(), e.packets.begin(), e.packets.end());
    return all;
  }
  std::vector<std::string> failures() const {
    std::vector<std::string> texts;
    for (const Event& e : events)
      if (e.failed) texts.push_back(e.text);
    return texts;
  }

  std::vector<Event> events;
  bool ended = false;
  // Run once, from inside the callback, when a frame completes.
  std::function<void()> onComplete;
};

// ---- Fixture ----

const rfb::PixelFormat kSourcePF(32, 24, false, true, 255, 255, 255, 16, 8, 0);
// Two bytes a pixel against the desktop's four, so a payload of untranslated pixels would not
// match.
const rfb::PixelFormat kTargetPF(16, 16, false, true, 31, 63, 31, 11, 5, 0);
const MediaFormat kFormat(96, "RFB", 90000, nullptr, nullptr);
constexpr uint32_t kSsrc = 0x11223344;

enum class Kind { kTimer, kThreaded };

std::unique_ptr<VideoPacketiser> makePacketiser(Kind kind, VideoPacketiser::Callback* cb) {
  if (kind == Kind::kTimer) return std::make_unique<TimerVideoPacketiser>(cb);
  return std::make_unique<ThreadedVideoPacketiser>(cb);
}

// The offset is not part of the VideoPacketiser interface, hence the casts; `kind` must be the one
// the packetiser was made with.
uint32_t offsetOf(Kind kind, VideoPacketiser& p) {
  if (kind == Kind::kTimer) return static_cast<TimerVideoPacketiser&>(p).timestampOffset();
  return static_cast<ThreadedVideoPacketiser&>(p).timestampOffset();
}

// One packetiser with a scripted encoder over a 64 x 32 desktop.
class Harness {
 public:
  explicit Harness(Kind kind)
      : kind_(kind),
        source(kSourcePF, rfb::Rect(0, 0, 64, 32)),
        target(kTargetPF, rfb::Rect(0, 0, 64, 32)),
        packetiser(makePacketiser(kind, &recorder)) {
    io::initSocketUtil();
    // No two of the 2048 pixels are alike: a step in x adds 197895 and y adds at most 31. The
    // largest value, 12467416, still fits in 24 bits. Reading from a wrong place therefore changes
    // the result.
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 64; x++) source.setPixel(rfb::Point(x, y), uint32_t(x * 0x030507 + y));
    packetiser->getEncoder(kFormat, &factory);
  }

  VideoFrame frame(const rfb::Rect& changed = rfb::Rect(0, 0, 8, 2), plat::Time time = 1000000) {
    VideoFrame f;
    f.target = &target;
    f.source = &source;
    f.changed = changed;
    f.time = time;
    // A packet of 1500 bytes less the 12 of the RTP header.
    f.maxPayload = 1488;
    return f;
  }

  // Hands the frame over and runs the loop until it ended.
  void run(const FrameScript& script, const VideoFrame& f, uint32_t ssrc = kSsrc) {
    factory.script.push_back(script);
    startAndWait(f, ssrc);
  }
  void startAndWait(const VideoFrame& f, uint32_t ssrc = kSsrc) {
    // Cleared before the hand-over, so that a callback arriving during packetise would not be
    // wiped out.
    recorder.ended = false;
    packetiser->packetise(f, ssrc);
    // A failed ASSERT returns from this function alone; the calling test goes on and fails in its
    // own checks.
    ASSERT_TRUE(iotest::runUntil(loop, [&] { return recorder.ended; }));
  }

  uint32_t offset() { return offsetOf(kind_, *packetiser); }

  Kind kind_;
  io::FdSelectManager loop;
  rfb::ManagedPixelBuffer source;
  rfb::ManagedPixelBuffer target;
  ScriptedFactory factory;
  Recorder recorder;
  // Declared last and so destroyed first, while the recorder it calls, the loop and the script its
  // encoder points to still exist.
  std::unique_ptr<VideoPacketiser> packetiser;
};

// RTP header fields are in network order, highest byte first.
uint32_t headerU32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}
uint16_t headerSeq(const std::string& b) {
  return uint16_t(uint8_t(b[2]) << 8 | uint8_t(b[3]));
}

// extSeq runs on from `first` without a gap.
void expectNumberedFrom(const std::vector<Packet>& packets, uint32_t first) {
  for (size_t i = 0; i < packets.size(); i++) {
    EXPECT_EQ(packets[i].extSeq, first + i) << "packet " << i;
    EXPECT_EQ(headerSeq(packets[i].bytes), uint16_t(first + i)) << "packet " << i;
  }
}

class VideoPacketiserTest : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Variants, VideoPacketiserTest,
                         ::testing::Values(Kind::kTimer, Kind::kThreaded),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           // Gives the test cases readable names in place of the parameter's
                           // index.
                           return info.param == Kind::kTimer ? "Timer" : "Threaded";
                         });

TEST_P(VideoPacketiserTest, FramesBecomeNumberedPacketsWithTheirHeaders) {
  Harness h(GetParam());
  // 45 payloads: the threaded variant hands over batches before the end.
  h.run(frameOf(45), h.frame(rfb::Rect(0, 0, 8, 2), 1000000));
  // Another area, time and SSRC, so that anything left over from the first frame shows.
  h.run(frameOf(3), h.frame(rfb::Rect(8, 8, 24, 24), 2000000), 0x55667788);

  std::vector<Packet> all = h.recorder.packets();
  ASSERT_EQ(all.size(), 48u);
  expectNumberedFrom(all, 0);
  // 90000 Hz: one tick is 111 units of 100 ns.
  const uint32_t ts1 = 1000000 / 111 + h.offset();
  // 1000000 / 111 is 9009 and 2000000 / 111 is 18018, each before the packetiser's own offset is
  // added.
  const uint32_t ts2 = 2000000 / 111 + h.offset();
  for (size_t i = 0; i < all.size(); i++) {
    SCOPED_TRACE(i);
    const Packet& p = all[i];
    bool first = i < 45;
    // The frames hold packets 0 to 44 and 45 to 47, and the last of each carries the marker.
    bool last = i == 44 || i == 47;
    EXPECT_EQ(p.frameNumber, first ? 0 : 1);
    EXPECT_EQ(p.marker, last);
    EXPECT_EQ(p.timestamp, first ? ts1 : ts2);
    // 12 bytes of header and 20 of payload.
    ASSERT_EQ(p.bytes.size(), 32u);
    // RTP version 2 in the top two bits, with no padding, extension or contributing sources.
    EXPECT_EQ(uint8_t(p.bytes[0]), 0x80);
    // The marker is the top bit of this byte, above the 7-bit payload type: 0x80 | 96 for a last
    // packet.
    EXPECT_EQ(uint8_t(p.bytes[1]), (last ? 0x80 : 0) | 96);
    EXPECT_EQ(headerU32(p.bytes, 4), p.timestamp);
    EXPECT_EQ(headerU32(p.bytes, 8), first ? kSsrc : 0x55667788u);
    EXPECT_EQ(p.region,
              first ? rfb::Region(rfb::Rect(0, 0, 8, 2)) : rfb::Region(rfb::Rect(8, 8, 24, 24)));
  }
  // A frame is complete once its marked packet has been handed over (the
  // threaded variant's last batch may be empty), and batches report the
  // frame's SSRC.
  int completes = 0;
  size_t handedOver = 0;
  for (size_t i = 0; i < h.recorder.events.size(); i++) {
    const Event& e = h.recorder.events[i];
    EXPECT_FALSE(e.failed);
    handedOver += e.packets.size();
    if (e.complete) {
      completes++;
      // Completion must not overtake packets: all 45 of the first frame are there when it is
      // reported, and all 48 by the second report.
      EXPECT_EQ(handedOver, completes == 1 ? 45u : 48u);
    }
    // An empty batch has no packet to tell which frame it belongs to, so its SSRC is left
    // unchecked.
    if (!e.packets.empty()) {
      EXPECT_EQ(e.ssrc, e.packets.front().frameNumber == 0 ? kSsrc : 0x55667788u);
    }
  }
  EXPECT_EQ(completes, 2);
  if (GetParam() == Kind::kThreaded) {
    // Two frames sent in one batch each would give just two events.
    EXPECT_GT(h.recorder.events.size(), 2u);
  }
}

TEST_P(VideoPacketiserTest, EncoderReadsAPrivateCopyInTheTargetFormat) {
  Harness h(GetParam());
  rfb::Rect changed(4, 1, 12, 3);
  // What the viewer's format makes of the desktop's pixels at hand-over.
  rfb::TransPixelBuffer expect;
  expect.setPF(kTargetPF);
  expect.setSource(&h.source);
  // 8 x 2 pixels of two bytes each, 32 bytes in all. The payload is given the same length, so it
  // consists of pixels with no pattern behind them.
  std::vector<uint8_t> pixels(size_t(changed.area()) * 2);
  expect.getImage(pixels.data(), changed);

  h.factory.script.push_back(frameOf(1, int(pixels.size())));
  h.recorder.ended = false;
  // Handed over without Harness::run, because the desktop has to change between the hand-over and
  // the loop.
  h.packetiser->packetise(h.frame(changed), kSsrc);
  // The desktop changes before the encoder has run: the frame keeps the
  // pixels it was given.
  h.source.fillRect(rfb::Rect(0, 0, 64, 32), 0x00ffffff);
  ASSERT_TRUE(iotest::runUntil(h.loop, [&] { return h.recorder.ended; }));

  std::vector<Packet> all = h.recorder.packets();
  ASSERT_EQ(all.size(), 1u);
  // What follows the header must be the old pixels; reading the live framebuffer would give white.
  EXPECT_EQ(all[0].bytes.substr(RtpWriter::kHeaderSize), std::string(pixels.begin(), pixels.end()));
}

TEST_P(VideoPacketiserTest, StatsAddTheLastFramesCounts) {
  Harness h(GetParam());
  h.run(frameOf(10, 30, 4, 100), h.frame());  // three steps of 100 pixels
  // Starting from values other than zero shows that getStats adds to its arguments and does not
  // overwrite them.
  uint64_t pixels = 5, raw = 6, encoded = 7;
  h.packetiser->getStats(pixels, raw, encoded);
  EXPECT_EQ(pixels, 5u + 300);
  // The target format's 16 bits make two bytes a pixel.
  EXPECT_EQ(raw, 6u + 600);
  // Ten payloads of 30 bytes; the RTP headers are not counted.
  EXPECT_EQ(encoded, 7u + 300);
  // One pixel and 8 bytes: the first frame's counts must be gone, as each startFrame resets them.
  h.run(frameOf(1, 8, 1, 1), h.frame());
  pixels = raw = encoded = 0;
  h.packetiser->getStats(pixels, raw, encoded);
  EXPECT_EQ(pixels, 1u);
  EXPECT_EQ(raw, 2u);
  EXPECT_EQ(encoded, 8u);
}

TEST_P(VideoPacketiserTest, FrameWithoutPayloadEndsComplete) {
  Harness h(GetParam());
  h.run(frameOf(0), h.frame());
  ASSERT_EQ(h.recorder.events.size(), 1u);
  EXPECT_TRUE(h.recorder.events[0].complete);
  EXPECT_TRUE(h.recorder.events[0].packets.empty());
  // The frame counted: the next one has the next number.
  h.run(frameOf(1), h.frame());
  ASSERT_EQ(h.recorder.packets().size(), 1u);
  EXPECT_EQ(h.recorder.packets()[0].frameNumber, 1);
}

// A failed frame hands over what it numbered before it reports the error;
// the next frame's packets continue the numbering and the frame count.
TEST_P(VideoPacketiserTest, FailedFrameLeavesNoGapInPacketNumbers) {
  struct Case {
    const char* name;
    std::function<FrameScript()> failing;
    // How many payloads of the failing frame get a packet number before the error.
    size_t numbered;
    const char* error;
  };
  const Case cases[] = {
      {"encoder error after 25 payloads",
       [] {
         FrameScript f = frameOf(40, 20, 25);
         // The step sends all of its 25 payloads and then throws; the other 15 are never reached.
         f.steps[0].fail = Step::kPlatError;
         return f;
       },
       25, "[ProtocolError] Protocol error: broken step"},
      {"encoder error in a later step",
       [] {
         FrameScript f = frameOf(30, 20, 7);
         // Steps 0, 1 and 2 each send 7 payloads before the third throws, which makes 21.
         f.steps[2].fail = Step::kPlatError;
         return f;
       },
       21, "[ProtocolError] Protocol error: broken step"},
      {"encoder refuses the frame",
       [] {
         FrameScript f = frameOf(3);
         f.failStart = true;
         return f;
       },
       0, "[ProtocolError] Protocol error: cannot start"},
      {"payload too large for a packet",
       [] {
         FrameScript f = frameOf(5, 20, 5);
         // One byte over the limit of 1488. The three payloads before it are numbered; it is
         // refused before it takes a number, and the fifth is not tried.
         f.steps[0].emits[3].length = 1489;
         return f;
       },
       3, "RTP payload of 1489 bytes does not fit a packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(GetParam());
    h.run(frameOf(2), h.frame());
    h.run(c.failing(), h.frame());
    ASSERT_EQ(h.recorder.failures(), std::vector<std::string>{c.error});
    // The failure has to be the last event, behind the packets that were numbered before it.
    ASSERT_TRUE(h.recorder.events.back().failed);
    size_t before = h.recorder.packets().size();
    // The 2 packets come from the good frame that ran first.
    EXPECT_EQ(before, 2 + c.numbered);
    h.run(frameOf(4), h.frame());
    std::vector<Packet> all = h.recorder.packets();
    ASSERT_EQ(all.size(), before + 4);
    expectNumberedFrom(all, 0);
    // The good frame was 0 and the failed one 1. A failed frame uses up its number even when the
    // encoder refused it at the start.
    EXPECT_EQ(all.back().frameNumber, 2);
    EXPECT_TRUE(h.recorder.events.back().complete);
    for (size_t i = 2; i < before; i++) EXPECT_EQ(all[i].frameNumber, 1);
  }
}

TEST_P(VideoPacketiserTest, PacketsStayWithin1500Bytes) {
  Harness h(GetParam());
  FrameScript f;
  // Payload sizes at both ends of the range: an empty payload still makes a packet of 12 header
  // bytes, and 1488 fills the packet to exactly 1500.
  f.steps.push_back(Step{{{1488}, {0}, {1}, {1487}, {1488, true}}, true, 1});
  h.run(f, h.frame());
  std::vector<Packet> all = h.recorder.packets();
  ASSERT_EQ(all.size(), 5u);
  const size_t sizes[] = {1500, 12, 13, 1499, 1500};
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].bytes.size(), sizes[i]);
}

TEST_P(VideoPacketiserTest, SequenceNumberWrapsWhilePacketNumbersGoOn) {
  Harness h(GetParam());
  // 65536 packets over 16 frames, then 2 more.
  for (int i = 0; i < 16; i++) h.run(frameOf(4096, 1, 512), h.frame());
  h.run(frameOf(2, 1), h.frame());
  std::vector<Packet> all = h.recorder.packets();
  ASSERT_EQ(all.size(), 65538u);
  // 16 x 4096 packets use up all 16-bit numbers. The next header starts again at 0, while extSeq
  // goes on to 65536.
  EXPECT_EQ(headerSeq(all[65535].bytes), 65535);
  EXPECT_EQ(all[65536].extSeq, 65536u);
  EXPECT_EQ(headerSeq(all[65536].bytes), 0);
  EXPECT_EQ(all[65537].extSeq, 65537u);
  EXPECT_EQ(headerSeq(all[65537].bytes), 1);
}

TEST_P(VideoPacketiserTest, EncoderIsKeptForTheSameFormatOnly) {
  Harness h(GetParam());
  ScriptedFactory& f = h.factory;
  VideoEncoder* first = h.packetiser->getEncoder(kFormat, &f);
  // The harness has already asked for this format, so this call creates nothing new.
  EXPECT_EQ(f.created, 1);
  // The rows build on each other: each is compared with the encoder that the row before it left
  // behind. "same fmtp text" is kept because the previous row brought in a=1.
  struct {
    const char* name;
    MediaFormat format;
    bool kept;
  } cases[] = {
      {"same format", kFormat, true},
      {"fmtp text given", MediaFormat(96, "RFB", 90000, nullptr, "a=1"), false},
      {"same fmtp text", MediaFormat(96, "RFB", 90000, nullptr, "a=1"), true},
      {"other fmtp text", MediaFormat(96, "RFB", 90000, nullptr, "a=2"), false},
      {"fmtp text gone", kFormat, false},
      {"other payload type", MediaFormat(97, "RFB", 90000, nullptr, nullptr), false},
      {"other clock rate", MediaFormat(97, "RFB", 100000, nullptr, nullptr), false},
  };
  VideoEncoder* current = first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = f.created;
    VideoEncoder* e = h.packetiser->getEncoder(c.format, &f);
    EXPECT_EQ(f.created, before + (c.kept ? 0 : 1));
    if (c.kept) {
      // Compared for kept encoders alone. A new encoder may be placed at the address of the one
      // just destroyed, so equal pointers would prove nothing there.
      EXPECT_EQ(e, current);
    }
    current = e;
  }
  // The timestamp divides by the clock rate.
  for (int rate : {-1, 0, 10000001}) {
    SCOPED_TRACE(rate);
    EXPECT_THROW(h.packetiser->getEncoder(MediaFormat(96, "RFB", rate, nullptr, nullptr), &f),
                 plat::Exception);
  }
  // 100000 Hz: one tick is 100 units.
  h.run(frameOf(1), h.frame(rfb::Rect(0, 0, 8, 2), 123456));
  // 123456 / 100 is 1234; the remainder is dropped.
  EXPECT_EQ(h.recorder.packets().at(0).timestamp, 1234 + h.offset());
  EXPECT_EQ(uint8_t(h.recorder.packets().at(0).bytes[1]), 0x80 | 97);
}

// The owner may start its next frame as soon as it hears the last one
// finished, from inside the callback.
TEST_P(VideoPacketiserTest, NextFrameMayStartFromTheCallback) {
  Harness h(GetParam());
  h.factory.script.push_back(frameOf(25));
  h.factory.script.push_back(frameOf(30));
  VideoFrame next = h.frame(rfb::Rect(0, 0, 4, 4), 2000000);
  h.recorder.onComplete = [&] {
    // The recorder has just set this for the first frame; clearing it makes the loop wait for the
    // second.
    h.recorder.ended = false;
    h.packetiser->packetise(next, kSsrc);
  };
  h.packetiser->packetise(h.frame(), kSsrc);
  // An empty onComplete shows that the first frame has ended, and `ended` then stands for the
  // second one.
  ASSERT_TRUE(iotest::runUntil(h.loop, [&] { return h.recorder.ended && !h.recorder.onComplete; }));
  std::vector<Packet> all = h.recorder.packets();
  ASSERT_EQ(all.size(), 55u);
  expectNumberedFrom(all, 0);
  // Packets 0 to 24 are the first frame's, 25 to 54 the second's.
  EXPECT_EQ(all[24].frameNumber, 0);
  EXPECT_EQ(all[25].frameNumber, 1);
  EXPECT_TRUE(all[54].marker);
  EXPECT_TRUE(h.recorder.failures().empty());
}

TEST_P(VideoPacketiserTest, AlignRegionGoesToTheEncoder) {
  Harness h(GetParam());
  rfb::Region r(rfb::Rect(3, 3, 20, 5));
  h.packetiser->alignRegion(r, rfb::Point(0, 0));
  // The edges move outwards to multiples of 16: left and top from 3 to 0, right from 20 to 32,
  // bottom from 5 to 16.
  EXPECT_EQ(r, rfb::Region(rfb::Rect(0, 0, 32, 16)));
}

// The same script through both variants gives the same packets, byte for
// byte once each packetiser's own timestamp offset is taken out.
TEST(VideoPacketiserVariantsTest, TimerAndThreadedGiveIdenticalPackets) {
  auto runAll = [](Kind kind) {
    Harness h(kind);
    h.run(frameOf(45, 37), h.frame(rfb::Rect(0, 0, 8, 2), 1000000));
    FrameScript failing = frameOf(30, 11, 9);
    // The second step of nine fails after sending its payloads, so 18 of the 30 are numbered.
    failing.steps[1].fail = Step::kPlatError;
    h.run(failing, h.frame(rfb::Rect(2, 2, 9, 9), 1100000));
    FrameScript copy = frameOf(21, 100, 21);
    copy.steps[0].emits[5].copyRect = true;
    h.run(copy, h.frame(rfb::Rect(10, 10, 40, 20), 1234567), 7);
    std::vector<Packet> all = h.recorder.packets();
    for (Packet& p : all) {
      // The offset may differ between packetisers, so it is taken out of the timestamp, and bytes
      // 4 to 7 of the header are rewritten to match, highest byte first. The packets can then be
      // compared whole.
      uint32_t ts = p.timestamp - h.offset();
      for (int i = 0; i < 4; i++) p.bytes[size_t(4 + i)] = char(ts >> (24 - 8 * i));
      p.timestamp = ts;
    }
    return std::make_pair(all, h.recorder.failures());
  };
  auto timer = runAll(Kind::kTimer);
  auto threaded = runAll(Kind::kThreaded);
  ASSERT_EQ(timer.first.size(), 45u + 18 + 21);
  ASSERT_EQ(threaded.first.size(), timer.first.size());
  for (size_t i = 0; i < timer.first.size(); i++) {
    SCOPED_TRACE(i);
    const Packet& a = timer.first[i];
    const Packet& b = threaded.first[i];
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.extSeq, b.extSeq);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.frameNumber, b.frameNumber);
    EXPECT_EQ(a.marker, b.marker);
    EXPECT_EQ(a.hasCopyRect, b.hasCopyRect);
    EXPECT_EQ(a.region, b.region);
  }
  // The sixth packet of the third frame, behind the 45 and 18 of the frames before it.
  EXPECT_EQ(timer.first[45 + 18 + 5].hasCopyRect, true);
  EXPECT_EQ(timer.second, threaded.second);
}

// ---- The threaded variant's worker ----

TEST(ThreadedVideoPacketiserTest, KilledWorkerIsReportedOnceAndLaterFramesFail) {
  Harness h(Kind::kThreaded);
  h.run(frameOf(3), h.frame());
  FrameScript dying = frameOf(30, 20, 25);
  // A std::runtime_error passes through encodeStep, which catches plat::Exception, and ends the
  // worker. The first step has sent its 25 payloads by then.
  dying.steps[0].fail = Step::kForeignError;
  h.run(dying, h.frame());
  EXPECT_EQ(h.recorder.failures(), std::vector<std::string>{"Packetiser thread died"});
  // What the worker numbered before it died still reaches the owner.
  std::vector<Packet> all = h.recorder.packets();
  ASSERT_EQ(all.size(), 3u + 25);
  expectNumberedFrom(all, 0);
  // The encoder may be replaced now that no frame is in progress.
  h.packetiser->getEncoder(MediaFormat(97, "RFB", 90000, nullptr, nullptr), &h.factory);
  // Leaves the recorder with nothing but what the next frame brings.
  h.recorder.events.clear();
  h.factory.script.push_back(frameOf(1));
  h.startAndWait(h.frame());
  // A new encoder does not bring the worker back: the frame fails with a text of its own, and the
  // death is not reported again.
  EXPECT_EQ(h.recorder.failures(), std::vector<std::string>{"Not connected to packetiser thread"});
  EXPECT_TRUE(h.recorder.packets().empty());
}

TEST(ThreadedVideoPacketiserTest, DestroyedWhileEncodingJoinsTheWorker) {
  Harness h(Kind::kThreaded);
  // 200 payloads at 3 a step take 67 steps, which gives the destructor a good chance to meet a
  // worker that is still busy.
  h.factory.script.push_back(frameOf(200, 100, 3));
  h.packetiser->packetise(h.frame(), kSsrc);
  // The loop has not run since the hand-over, so whatever the worker produced has not been
  // delivered.
  h.packetiser.reset();
  // Nothing came back to an owner that has gone.
  EXPECT_TRUE(h.recorder.events.empty());
}

// ---- Which packetiser an owner gets ----

class PacketiserChoiceTest : public ::testing::Test {
 protected:
  // The settings belong to the whole process, so values set here would otherwise carry over into
  // later tests.
  void TearDown() override {
    videoPacketiserTypeParam().unsetParam(plat::kPriorityPreference, true);
    videoPacketiserThreadsMaxParam().unsetParam(plat::kPriorityPreference, true);
  }
  static bool threaded(const std::unique_ptr<VideoPacketiser>& p) {
    return dynamic_cast<ThreadedVideoPacketiser*>(p.get()) != nullptr;
  }
  Recorder recorder;
};

TEST_F(PacketiserChoiceTest, ThreadedUpToTheLimitThenTimer) {
  EXPECT_STREQ(videoPacketiserTypeParam().c_str(), "Threaded");
  EXPECT_EQ(int(videoPacketiserThreadsMaxParam()), 4);
  // A limit of 2 lets the third packetiser show the fallback.
  ASSERT_TRUE(videoPacketiserThreadsMaxParam().setParam(2, plat::kPriorityPreference));
  auto a = VideoPacketiser::create(&recorder);
  auto b = VideoPacketiser::create(&recorder);
  auto c = VideoPacketiser::create(&recorder);
  EXPECT_TRUE(threaded(a));
  EXPECT_TRUE(threaded(b));
  EXPECT_FALSE(threaded(c));
  // Destroying a threaded packetiser frees its place under the limit. The timer one, `c`, takes up
  // none, so the next packetiser is threaded again.
  b.reset();
  EXPECT_TRUE(threaded(VideoPacketiser::create(&recorder)));
}

TEST_F(PacketiserChoiceTest, TypeNamesTheVariant) {
  struct {
    const char* type;
    // Case does not matter, and any other text, the empty one included, gives the timer variant.
    bool threaded;
  } cases[] = {{"Threaded", true}, {"tHREADED", true}, {"Timer", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(videoPacketiserTypeParam().setParam(c.type, plat::kPriorityPreference));
    // Each packetiser is a temporary that is gone before the next row, so the limit plays no part
    // in this loop.
    EXPECT_EQ(threaded(VideoPacketiser::create(&recorder)), c.threaded);
  }
  // With a limit of 0 the count of live packetisers is never below it, which turns the threaded
  // variant off whatever the type says.
  ASSERT_TRUE(videoPacketiserThreadsMaxParam().setParam(0, plat::kPriorityPreference));
  ASSERT_TRUE(videoPacketiserTypeParam().setParam("Threaded", plat::kPriorityPreference));
  EXPECT_FALSE(threaded(VideoPacketiser::create(&recorder)));
}

}  // namespace
}  // namespace rtp
