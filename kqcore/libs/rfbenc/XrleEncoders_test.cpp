// TRLE, ZRLE and ZRLE2 against the reference viewer's decoders, which are
// written from the RFB standard and share nothing with the encoders: every
// rectangle's bytes, exactly as sent, must decode to the source pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"
#include "kqcore/libs/rfbenc/RecordingCallback_test.h"
#include "kqcore/libs/rfbenc/TRLEEncoder.h"
#include "kqcore/libs/rfbenc/ViewerFormat_test.h"
#include "kqcore/libs/rfbenc/XwdCapture_test.h"
#include "kqcore/libs/rfbenc/ZRLE2Encoder.h"
#include "kqcore/libs/rfbenc/ZRLEEncoder.h"
#include "tools/refviewer/TrleDecoder.h"
#include "tools/refviewer/Zrle2Decoder.h"
#include "tools/refviewer/ZrleDecoder.h"

namespace rfb {
namespace {

struct Codec {
  const char* name;
  int encoding;
  bool lengthPrefix;  // protocol 3.x
  // The writer's protocol: 6 is the RTP video payload's.
  int major = 4;
};

const Codec kCodecs[] = {
    {"TRLE", kEncodingTRLE, false},   {"ZRLE", kEncodingZRLE, false},
    {"ZRLE_3x", kEncodingZRLE, true}, {"ZRLE_6", kEncodingZRLE, false, 6},
    {"ZRLE2", kEncodingZRLE2, false}, {"ZRLE2_3x", kEncodingZRLE2, true},
};

std::unique_ptr<Encoder> makeEncoder(const Codec& c, EncoderCallback* cb) {
  if (c.encoding == kEncodingTRLE) return std::make_unique<TRLEEncoder>(cb, c.encoding);
  if (c.encoding == kEncodingZRLE)
    return std::make_unique<ZRLEEncoder>(cb, c.encoding, c.lengthPrefix);
  return std::make_unique<ZRLE2Encoder>(cb, c.encoding, c.lengthPrefix);
}

std::unique_ptr<refviewer::Decoder> makeDecoder(const Codec& c) {
  if (c.encoding == kEncodingTRLE) return std::make_unique<refviewer::TrleDecoder>();
  if (c.encoding == kEncodingZRLE) return std::make_unique<refviewer::ZrleDecoder>(c.lengthPrefix);
  return std::make_unique<refviewer::Zrle2Decoder>(c.lengthPrefix);
}

// Keeps a parameter at a value for one test.
template <typename P, typename V>
class Setting {
 public:
  Setting(P& p, V v) : p_(p), old_(V(p)) { p_.setParam(v, 100); }
  ~Setting() { p_.setParam(old_, 100); }

 private:
  P& p_;
  V old_;
};

// A writer that counts its output and its skipped rectangles.
class CountingCallback : public RecordingCallback {
 public:
  explicit CountingCallback(int major = 4) : major(major) {}
  int outputLength() override { return out.length(); }
  void skipRect() override { skipped++; }
  int majorVersion() override { return major; }
  int skipped = 0;
  const int major;
};

// One connection: an encoder, and the viewer's decoder fed the data of each
// recorded rectangle and nothing else.
class Session {
 public:
  Session(const Codec& c, ManagedPixelBuffer& pb)
      : codec(c),
        pb(pb),
        cb(c.major),
        enc(makeEncoder(c, &cb)),
        dec(makeDecoder(c)),
        vpf(viewerFormat(pb.getPF())),
        fb(pb.width(), pb.height()) {}

  std::string send(const Rect& r) {
    enc->writeRect(r, &pb, &pb);
    return decodeNew();
  }
  // Both sides start their stream again.
  void reset() {
    enc->reset();
    dec = makeDecoder(codec);
  }
  std::string decodeNew() { return decodeUpTo(cb.records.size()); }
  // A new decoder for the records from `from` (where the encoder was
  // reset) up to `end`.
  std::string decodeAlone(size_t from, size_t end) {
    dec = makeDecoder(codec);
    decoded = from;
    return decodeUpTo(end);
  }
  std::string decodeUpTo(size_t end) {
    for (; decoded < end; decoded++) {
      const RecordingCallback::Record& rec = cb.records[decoded];
      if (rec.end < 0) return "rectangle left open";
      rdr::MemInStream in(cb.dataOf(rec), cb.lengthOf(rec));
      refviewer::Rect vr{rec.r.tl.x, rec.r.tl.y, rec.r.width(), rec.r.height()};
      try {
        dec->decode(vr, in, vpf, fb);
      } catch (std::exception& e) {
        return std::string("viewer: ") + e.what();
      }
      if (in.pos() != cb.lengthOf(rec)) return "viewer left bytes of a rectangle";
    }
    return "";
  }
  // The viewer's picture of r against the source, colour bits only.
  std::string check(const Rect& r) const {
    for (int y = r.tl.y; y < r.br.y; y++)
      for (int x = r.tl.x; x < r.br.x; x++) {
        const uint8_t* p = pb.data() + (size_t(y) * pb.getStride() + x) * pb.bytesPerPixel();
        if (fb.at(x, y) != vpf.toArgb(vpf.pixelFromBytes(p)))
          return "pixel " + std::to_string(x) + "," + std::to_string(y) + " differs";
      }
    return "";
  }

  const Codec& codec;
  ManagedPixelBuffer& pb;
  CountingCallback cb;
  std::unique_ptr<Encoder> enc;
  std::unique_ptr<refviewer::Decoder> dec;
  refviewer::PixelFormat vpf;
  refviewer::Framebuffer fb;
  size_t decoded = 0;
};

struct Format {
  const char* name;
  PixelFormat pf;
};

// The CPIXEL kinds and filter cases: one byte, two bytes either way, the
// first or last three of four bytes, and four bytes (depth above 24, or
// channels that are not whole bytes).
const Format kFormats[] = {
    {"bgr233", PixelFormat()},
    {"rgb565le", PixelFormat(16, 16, false, true, 31, 63, 31, 11, 5, 0)},
    {"rgb555be", PixelFormat(16, 15, true, true, 31, 31, 31, 10, 5, 0)},
    {"rgb888le", PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0)},
    {"rgb888le_high", PixelFormat(32, 24, false, true, 255, 255, 255, 24, 16, 8)},
    {"bgr888be", PixelFormat(32, 24, true, true, 255, 255, 255, 0, 8, 16)},
    {"rgb888be_high", PixelFormat(32, 24, true, true, 255, 255, 255, 24, 16, 8)},
    {"rgb888_depth32", PixelFormat(32, 32, false, true, 255, 255, 255, 16, 8, 0)},
    {"rgb101010", PixelFormat(32, 30, false, true, 1023, 1023, 1023, 20, 10, 0)},
};

// k distinct pixel values of the format (fewer when it has fewer).
std::vector<uint32_t> colours(const PixelFormat& pf, int k, std::mt19937& rng) {
  std::vector<uint32_t> out;
  for (int tries = 0; int(out.size()) < k && tries < 100000; tries++) {
    uint32_t p = PixelFormat::pixelFromRGB(
        pf, ColourEntry{uint32_t(rng() & 255), uint32_t(rng() & 255), uint32_t(rng() & 255)},
        nullptr);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Pixels of k colours in runs of 1 to maxRun, running on across rows.
void paintRuns(ManagedPixelBuffer& pb, int k, int maxRun, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> pal = colours(pb.getPF(), k, rng);
  int w = pb.width(), n = w * pb.height();
  for (int i = 0; i < n;) {
    uint32_t p = pal[rng() % pal.size()];
    for (int len = 1 + int(rng() % uint32_t(maxRun)); len > 0 && i < n; len--, i++)
      pb.setPixel(Point(i % w, i / w), p);
  }
}

enum Scene { kDesktop, kNoise, kLongRuns, kPalette };
struct SceneCase {
  const char* name;
  Scene scene;
  int colours;
  int maxRun;
};
// Palette sizes around every limit of the coder: solid, one index bit, two,
// four, a run-length palette, the largest palette, and too many colours.
const SceneCase kScenes[] = {
    {"desktop", kDesktop, 0, 0},       {"noise", kNoise, 0, 0},
    {"long_runs", kLongRuns, 6, 700},  {"1_colour", kPalette, 1, 1},
    {"2_colours", kPalette, 2, 3},     {"3_colours", kPalette, 3, 2},
    {"16_colours", kPalette, 16, 4},   {"17_colours", kPalette, 17, 6},
    {"127_colours", kPalette, 127, 5}, {"128_colours", kPalette, 128, 40},
    {"300_colours", kPalette, 300, 3},
};

std::unique_ptr<ManagedPixelBuffer> paintScene(const PixelFormat& pf, const SceneCase& s, int w,
                                               int h, uint32_t seed) {
  if (s.scene == kDesktop) return xwd::capture(pf, Rect(30, 30, 30 + w, 30 + h));
  auto pb = std::make_unique<ManagedPixelBuffer>(pf, Rect(0, 0, w, h));
  if (s.scene == kNoise) {
    std::mt19937 rng(seed);
    for (int64_t i = 0; i < pb->sizeBytes(); i++) pb->data()[i] = uint8_t(rng());
  } else {
    paintRuns(*pb, s.colours, s.maxRun, seed);
  }
  return pb;
}

class XrleRoundTrip : public ::testing::TestWithParam<Codec> {};

// Every format and scene as a whole frame (tiles cut at the right and the
// bottom), then three rectangles inside it through the same stream.
TEST_P(XrleRoundTrip, EveryFormatAndScene) {
  const Codec& codec = GetParam();
  uint32_t seed = 1;
  for (const Format& f : kFormats) {
    for (const SceneCase& s : kScenes) {
      SCOPED_TRACE(std::string(f.name) + " " + s.name);
      auto pb = paintScene(f.pf, s, 150, 97, seed++);
      Session session(codec, *pb);
      for (const Rect& r :
           {pb->getRect(), Rect(0, 0, 1, 1), Rect(17, 3, 90, 70), Rect(149, 0, 150, 97)}) {
        ASSERT_EQ(session.send(r), "");
        ASSERT_EQ(session.check(r), "");
      }
    }
  }
}

// A larger part of the desktop, updated area by area: the stream and, for
// ZRLE2, the palette state carry over from rectangle to rectangle.
TEST_P(XrleRoundTrip, DesktopUpdatesShareTheStream) {
  const Codec& codec = GetParam();
  for (const Format& f : {kFormats[0], kFormats[1], kFormats[3], kFormats[7]}) {
    SCOPED_TRACE(f.name);
    auto pb = xwd::capture(f.pf, Rect(900, 250, 1540, 650));
    Session session(codec, *pb);
    std::mt19937 rng(5);
    ASSERT_EQ(session.send(pb->getRect()), "");
    for (int i = 0; i < 12; i++) {
      int x = int(rng() % 600), y = int(rng() % 360);
      Rect r(x, y, x + 1 + int(rng() % 40), y + 1 + int(rng() % 40));
      // The picture changes between updates.
      pb->fillRect(Rect(x, y, x + 5, y + 3), uint32_t(rng()));
      if (i == 6) session.reset();
      ASSERT_EQ(session.send(r), "");
      ASSERT_EQ(session.check(pb->getRect()), "") << i;
    }
  }
}

// As in an RTP video payload, the encoder starts afresh before each group of
// small tiles, and a viewer that lost the groups in between decodes each one
// it has with a new decoder.
TEST_P(XrleRoundTrip, TilesAfterAResetDecodeWithoutTheOnesBefore) {
  const Codec& codec = GetParam();
  for (const Format& f : {kFormats[0], kFormats[3]}) {
    SCOPED_TRACE(f.name);
    auto pb = xwd::capture(f.pf, Rect(900, 250, 1540, 650));
    Session session(codec, *pb);
    std::vector<std::pair<size_t, std::vector<Rect>>> groups;
    Region::Iterator it(Region(pb->getRect()), 24 * 24, 16);
    for (int i = 0; !it.done(); i++, it.next()) {
      if (i % 7 == 0) {
        session.enc->reset();
        groups.push_back({session.cb.records.size(), {}});
      }
      session.enc->writeRect(it.getRect(), pb.get(), pb.get());
      groups.back().second.push_back(it.getRect());
    }
    ASSERT_GT(groups.size(), 20u);
    for (size_t g = 1; g < groups.size(); g += 2) {
      size_t end = g + 1 < groups.size() ? groups[g + 1].first : session.cb.records.size();
      ASSERT_EQ(session.decodeAlone(groups[g].first, end), "") << "group " << g;
      for (const Rect& r : groups[g].second) ASSERT_EQ(session.check(r), "") << "group " << g;
    }
  }
}

// A 24-bit viewer is served Raw (the registry refuses the format), and an
// encoder given such pixels refuses them without writing.
TEST_P(XrleRoundTrip, TwentyFourBitPixelsAreRefused) {
  const Codec& codec = GetParam();
  registerAllEncoders();
  PixelFormat p24(24, 24, false, true, 255, 255, 255, 16, 8, 0);
  EXPECT_FALSE(Encoder::canEncode(codec.encoding, p24));
  EXPECT_TRUE(Encoder::canEncode(codec.encoding, pixelFormatRgb888()));
  ManagedPixelBuffer pb(p24, Rect(0, 0, 8, 8));
  Session session(codec, pb);
  EXPECT_THROW(session.enc->writeRectData(pb.getRect(), &session.cb.out, &pb, &pb),
               plat::Exception);
  EXPECT_THROW(session.enc->writeRectData(Rect(0, 0, 9, 8), &session.cb.out, &pb, &pb),
               plat::Exception);
  EXPECT_EQ(session.cb.out.length(), 0);
}

INSTANTIATE_TEST_SUITE_P(Encoders, XrleRoundTrip, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XrleRegistryTest, TileEncodersAreRegistered) {
  registerAllEncoders();
  CountingCallback cb;
  for (int e : {kEncodingTRLE, kEncodingZRLE, kEncodingZRLE2}) {
    EXPECT_TRUE(Encoder::isSupported(e)) << e;
    std::unique_ptr<Encoder> enc = Encoder::createEncoder(e, &cb);
    ASSERT_TRUE(enc) << e;
    EXPECT_EQ(enc->encoding, e);
  }
}

// ---- ZRLE's size limit per update ----

// A desktop area with scattered noise, so that its rows of tiles compress to
// a few kilobytes each.
std::unique_ptr<ManagedPixelBuffer> busyFrame() {
  auto pb = xwd::capture(pixelFormatRgb888(), Rect(30, 30, 330, 230));
  std::mt19937 rng(9);
  for (int i = 0; i < 1500; i++)
    pb->setPixel(Point(int(rng() % 300), int(rng() % 200)), uint32_t(rng()));
  return pb;
}

const Codec kZrle{"ZRLE", kEncodingZRLE, false};
const Codec kZrle3x{"ZRLE_3x", kEncodingZRLE, true};

// The data length of r from a new ZRLE stream without a limit.
int zrleLength(ManagedPixelBuffer& pb, const Rect& r) {
  Session s(kZrle, pb);
  EXPECT_EQ(s.send(r), "");
  return s.cb.lengthOf(s.cb.records.at(0));
}

TEST(ZrleMiniUpdatesTest, FirstRectangleCutToRowsThatFitSecondSkipped) {
  auto pb = busyFrame();
  // Room for one row of tiles, with its flush, but not for two.
  const int oneRow = zrleLength(*pb, Rect(0, 0, 300, 64));
  ASSERT_GT(zrleLength(*pb, Rect(0, 0, 300, 100)), oneRow + 400);
  const int budget = oneRow + 200;
  Setting<plat::BoolParameter, bool> mini(miniUpdates, true);
  Setting<plat::IntParameter, int> size(miniUpdateSize, budget);
  Session s(kZrle, *pb);
  Region changed;
  changed.unionWith(Region(Rect(0, 0, 300, 100)));
  changed.unionWith(Region(Rect(0, 120, 300, 200)));
  Region written = changed;
  EXPECT_FALSE(s.enc->writeRects(changed, pb.get(), pb.get(), &written));
  ASSERT_EQ(s.cb.records.size(), 1u);
  const Rect sent = s.cb.records[0].r;
  EXPECT_EQ(sent.tl, Point(0, 0));
  EXPECT_EQ(sent.width(), 300);
  EXPECT_TRUE(sent.height() == 64) << sent.height();
  EXPECT_LE(s.cb.lengthOf(s.cb.records[0]), budget);
  EXPECT_EQ(s.cb.skipped, 1);
  EXPECT_TRUE(written == Region(sent));
  EXPECT_EQ(s.decodeNew(), "");
  EXPECT_EQ(s.check(sent), "");
}

TEST(ZrleMiniUpdatesTest, BudgetBelowOneTileThrows) {
  Setting<plat::BoolParameter, bool> mini(miniUpdates, true);
  Setting<plat::IntParameter, int> size(miniUpdateSize, 20);
  auto pb = busyFrame();
  Session s(kZrle, *pb);
  Region changed(Rect(0, 0, 300, 200));
  Region written = changed;
  EXPECT_THROW(s.enc->writeRects(changed, pb.get(), pb.get(), &written), plat::Exception);
  EXPECT_TRUE(s.cb.records.empty());
}

// Updates cut at every kind of checkpoint (rows, tiles, nothing), over
// resets, on both protocols: the viewer, which sees every rectangle sent and
// nothing else, decodes every one, and what `written` holds is right.
TEST(ZrleMiniUpdatesTest, CutUpdatesKeepTheStreamDecodable) {
  Setting<plat::BoolParameter, bool> mini(miniUpdates, true);
  for (const Codec* codec : {&kZrle, &kZrle3x}) {
    for (int budget : {400, 1500, 4000, 20000}) {
      SCOPED_TRACE(std::string(codec->name) + " " + std::to_string(budget));
      Setting<plat::IntParameter, int> size(miniUpdateSize, budget);
      auto pb = busyFrame();
      Session s(*codec, *pb);
      std::mt19937 rng(budget);
      for (int update = 0; update < 25; update++) {
        if (update % 9 == 4) s.reset();
        for (int i = 0; i < 300; i++)
          pb->setPixel(Point(int(rng() % 300), int(rng() % 200)), uint32_t(rng()));
        Region changed;
        for (int i = 0; i < 3; i++) {
          int x = int(rng() % 250), y = int(rng() % 150);
          changed.unionWith(
              Region(Rect(x, y, x + 10 + int(rng() % 150), y + 10 + int(rng() % 130))));
        }
        Region written = changed;
        bool complete;
        try {
          complete = s.enc->writeRects(changed, pb.get(), pb.get(), &written);
        } catch (plat::Exception&) {
          // Too small for the first tile: nothing may have gone out.
          ASSERT_EQ(s.decodeNew(), "");
          continue;
        }
        ASSERT_EQ(s.decodeNew(), "") << update;
        EXPECT_EQ(complete, written == changed);
        const RgnRect* boxes = written.boxes();
        for (int64_t i = 0; !written.isEmpty() && i < written.numRects(); i++)
          ASSERT_EQ(s.check(Rect(boxes[i])), "") << update;
      }
    }
  }
}

// After a reset a rectangle cut in its first row starts a new zlib stream
// (its header first): the rewind must not prime a stream nobody has seen.
TEST(ZrleMiniUpdatesTest, CutAfterResetStartsWithAZlibHeader) {
  auto pb = busyFrame();
  // Room for the first two tiles of the first row.
  const int twoTiles = zrleLength(*pb, Rect(0, 0, 128, 64));
  ASSERT_GT(zrleLength(*pb, Rect(0, 0, 300, 64)), twoTiles + 400);
  Setting<plat::BoolParameter, bool> mini(miniUpdates, true);
  Setting<plat::IntParameter, int> size(miniUpdateSize, twoTiles + 100);
  // An empty rectangle in between sends nothing of the new stream either.
  for (bool emptyFirst : {false, true}) {
    SCOPED_TRACE(emptyFirst);
    Session s(kZrle, *pb);
    ASSERT_EQ(s.send(Rect(0, 0, 64, 64)), "");
    s.reset();
    if (emptyFirst) {
      ASSERT_EQ(s.send(Rect(5, 5, 5, 5)), "");
    }
    Region changed(Rect(0, 0, 300, 200));
    Region written = changed;
    EXPECT_FALSE(s.enc->writeRects(changed, pb.get(), pb.get(), &written));
    const RecordingCallback::Record& rec = s.cb.records.back();
    EXPECT_EQ(rec.r.height(), 64);
    EXPECT_EQ(rec.r.width(), 128);
    ASSERT_GT(s.cb.lengthOf(rec), 2);
    EXPECT_EQ(s.cb.dataOf(rec)[0] & 0x0F, 8) << "not a zlib header";
    EXPECT_EQ(s.decodeNew(), "");
    EXPECT_EQ(s.check(rec.r), "");
  }
}

// ---- Lengths and levels ----

TEST(XrleWireTest, LengthPrefixOnlyOnProtocolThree) {
  auto pb = busyFrame();
  for (const Codec& c : kCodecs) {
    Session s(c, *pb);
    ASSERT_EQ(s.send(Rect(0, 0, 100, 70)), "") << c.name;
    const RecordingCallback::Record& rec = s.cb.records[0];
    const uint8_t* d = s.cb.dataOf(rec);
    uint32_t prefix = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
    EXPECT_EQ(prefix == uint32_t(s.cb.lengthOf(rec) - 4), c.lengthPrefix) << c.name;
  }
}

// The fast levels get a 2 MiB window (log 21) at every pixel size; the
// others keep their own.
TEST(Zrle2LevelTest, AutomaticLevelFollowsThePixelSize) {
  struct Case {
    int configured;
    int bpp;
    int level;
    int windowLog;
  };
  const Case cases[] = {{0, 32, -3, 21}, {0, 16, 7, 0},  {0, 8, 7, 0},  {5, 32, 5, 0},
                        {5, 16, 5, 0},   {1, 16, 1, 21}, {1, 8, 1, 21}, {-3, 8, -3, 21}};
  for (const Case& c : cases) {
    Setting<plat::IntParameter, int> level(zstdLevel, c.configured);
    PixelFormat pf = c.bpp == 32   ? pixelFormatRgb888()
                     : c.bpp == 16 ? pixelFormatRgb565()
                                   : PixelFormat();
    ManagedPixelBuffer pb(pf, Rect(0, 0, 20, 20));
    paintRuns(pb, 5, 3, 1);
    Codec codec{"ZRLE2", kEncodingZRLE2, false};
    Session s(codec, pb);
    ASSERT_EQ(s.send(pb.getRect()), "");
    const auto& enc = static_cast<ZRLE2Encoder&>(*s.enc);
    EXPECT_EQ(enc.compressionLevel(), c.level) << c.configured << " " << c.bpp;
    EXPECT_EQ(enc.stream().getParameter(rdr::ZstdOutStream::Param::kWindowLog), c.windowLog)
        << c.configured << " " << c.bpp;
    EXPECT_EQ(s.check(pb.getRect()), "");
  }
}

}  // namespace
}  // namespace rfb
