// The reference viewer against the server connection over loopback TCP: the
// server runs on the event loop of the test's thread, the viewer on its own
// thread, and after every update the viewer's picture must equal the
// server's pixels exactly, compared as pixel values of the viewer's format.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/rfb/SMsgWriter.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/Viewer.h"

namespace rfbsec::test {
namespace {

namespace enc = refviewer::encoding;
using Pixels = std::vector<uint32_t>;

constexpr int kWidth = 200;  // not a multiple of the 16-pixel tile
constexpr int kHeight = 120;

// Pixel buffers keep values in the host's byte order; a big-endian format's
// pixels go in swapped, so that their bytes in memory are the wire's.
uint32_t inMemoryOrder(const rfb::PixelFormat& pf, uint32_t v) {
  if (pf.isNativeEndian()) return v;
  uint32_t out = 0;
  for (int i = 0; i < pf.bpp / 8; i++) out = out << 8 | ((v >> (8 * i)) & 255);
  return out;
}

// The buffer pixel of pf for 8-bit components.
uint32_t pixelOf(const rfb::PixelFormat& pf, uint32_t r, uint32_t g, uint32_t b) {
  return inMemoryOrder(pf, (r * pf.redMax / 255) << pf.redShift |
                               (g * pf.greenMax / 255) << pf.greenShift |
                               (b * pf.blueMax / 255) << pf.blueShift);
}

void paintNoise(rfb::ManagedPixelBuffer& pb, const rfb::Rect& r, std::mt19937& rng) {
  const rfb::PixelFormat& pf = pb.getPF();
  for (int y = r.tl.y; y < r.br.y; y++)
    for (int x = r.tl.x; x < r.br.x; x++)
      pb.setPixel(rfb::Point(x, y), pixelOf(pf, rng() & 255, rng() & 255, rng() & 255));
}

// A desktop: a plain background, a window with a title bar and lines of
// two-colour "text", a gradient strip and a block of noise.
void paintDesktop(rfb::ManagedPixelBuffer& pb, std::mt19937& rng) {
  const rfb::PixelFormat& pf = pb.getPF();
  rfb::Rect all = pb.getRect();
  pb.fillRect(all, pixelOf(pf, 40, 90, 160));
  pb.fillRect(rfb::Rect(10, 8, 130, 100), pixelOf(pf, 235, 235, 235));
  pb.fillRect(rfb::Rect(10, 8, 130, 20), pixelOf(pf, 30, 60, 200));
  for (int y = 24; y + 6 < 96; y += 9)
    for (int x = 14; x + 4 < 126; x += 5)
      if ((rng() & 3) != 0) pb.fillRect(rfb::Rect(x, y, x + 3, y + 6), pixelOf(pf, 10, 10, 10));
  for (int x = 0; x < all.br.x; x++)
    pb.fillRect(rfb::Rect(x, 104, x + 1, all.br.y), pixelOf(pf, x * 255 / all.br.x, 128, 0));
  paintNoise(pb, rfb::Rect(140, 0, all.br.x, 100), rng);
}

Pixels serverPixels(const rfb::ManagedPixelBuffer& pb) {
  Pixels out;
  for (int y = 0; y < pb.height(); y++)
    for (int x = 0; x < pb.width(); x++)
      out.push_back(inMemoryOrder(pb.getPF(), pb.getPixel(rfb::Point(x, y))));
  return out;
}

Pixels viewerPixels(const refviewer::Viewer& v) {
  Pixels out;
  const refviewer::Framebuffer& fb = v.framebuffer();
  for (int y = 0; y < fb.height(); y++)
    for (int x = 0; x < fb.width(); x++) out.push_back(v.pixelFormat().fromArgb(fb.at(x, y)));
  return out;
}

// The server's owner: each update request is answered by the next step of
// its script, which draws and writes an update; the pixels sent are kept.
class LoopbackOwner : public Owner {
 public:
  using Step = std::function<void(LoopbackOwner&)>;
  using Owner::Owner;

  void pixelFormatChanged(rfb::SConnection*, const rfb::PixelFormat& pf) override {
    pb = std::make_unique<rfb::ManagedPixelBuffer>(pf, conn.framebuffer);
    paintDesktop(*pb, rng);
  }
  void framebufferUpdateRequest(rfb::SConnection*, const rfb::Rect&, bool, bool) override {
    ASSERT_LT(next, steps.size()) << "more update requests than steps";
    steps[next++](*this);
    sent.push_back(serverPixels(*pb));
  }
  void writeUpdate(rfb::UpdateInfo u) {
    rfb::SMsgWriter* w = conn.getSWriter();
    rfb::Region written;
    w->writeFramebufferUpdateStart();
    w->writeUpdateRects(u, pb.get(), pb.get(), &written);
    w->writeFramebufferUpdateEnd();
  }
  void writeAll() {
    rfb::UpdateInfo u;
    u.changed = rfb::Region(pb->getRect());
    writeUpdate(u);
  }

  std::mt19937 rng{7};
  std::unique_ptr<rfb::ManagedPixelBuffer> pb;
  std::vector<Step> steps;
  size_t next = 0;
  std::vector<Pixels> sent;
};

class CursorWriter : public rfb::WriteSetCursorCallback {
 public:
  explicit CursorWriter(const rfb::Cursor& c) : cursor(c) {}
  void writeSetCursorCallback(rfb::SMsgWriter* w) override {
    w->writeSetCursor(cursor, cursor.getPF(), nullptr);
  }
  const rfb::Cursor& cursor;
};

// One loopback session: a TCP pair on 127.0.0.1, the server end under the
// loop, the viewer's end handed to the script's thread.
class Loopback {
 public:
  Loopback() : none(&registry, &kqauth::SSessionAnonFactory::instance()) {
    rfb::registerAllEncoders();
    rfb::registerSProtoFactories(false);
    registry.secTypes = {1};
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(lfd, 1), 0);
    EXPECT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    viewerFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(viewerFd, reinterpret_cast<sockaddr*>(&a), len), 0);
    int serverFd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    owner = std::make_unique<LoopbackOwner>(new io::FdIo(serverFd, true, false), &registry);
    owner->conn.framebuffer = rfb::Rect(0, 0, kWidth, kHeight);
    owner->conn.name = plat::String("loop");
    owner->pixelFormatChanged(&owner->conn, owner->conn.getPixelFormat());
  }
  ~Loopback() {
    owner.reset();
    for (int i = 0; i < 5; i++) mgr.processEvents(0);
  }

  // Runs the viewer script on its own thread (the viewer owns its end)
  // while the loop serves; the viewer's failure, if any, is returned.
  std::string run(const std::function<void(refviewer::Viewer&)>& script) {
    std::atomic<bool> done{false};
    std::string error;
    std::thread t([&] {
      try {
        refviewer::Viewer v(viewerFd, true);
        script(v);
      } catch (std::exception& e) {
        error = e.what();
      }
      done = true;
    });
    owner->conn.start();
    bool finished = iotest::runUntil(
        mgr, [&] { return done.load(); }, iotest::kDeadlineMs, 10);
    t.join();
    return finished ? error : "viewer did not finish: " + error;
  }

  io::FdSelectManager mgr;
  SSecTypeFactoryMgr registry;
  SSecTypeNoneFactory none;
  std::unique_ptr<LoopbackOwner> owner;
  int viewerFd = -1;
};

const char* const kFormats[] = {"rgb888", "bgr888be", "rgb888p24", "rgb565", "rgb565be", "bgr233"};

class ViewerLoopbackTest : public ::testing::TestWithParam<std::tuple<refviewer::Version, int>> {
 protected:
  void SetUp() override { kqauth::test::useEnglishAndAllLetters(); }
};

// A full update, then an incremental one whose copied region is two boxes in
// different bands that move down and right over their own sources, and a
// changed block of new noise.
TEST_P(ViewerLoopbackTest, PicturesAndCopyRectArriveExactly) {
  auto [version, encoding] = GetParam();
  for (const char* name : kFormats) {
    SCOPED_TRACE(name);
    refviewer::PixelFormat vpf;
    ASSERT_TRUE(refviewer::PixelFormat::fromName(name, &vpf));
    Loopback lb;
    const rfb::Point delta(6, 4);
    rfb::Region copied(rfb::Rect(20, 20, 100, 50));
    copied.unionWith(rfb::Region(rfb::Rect(40, 50, 120, 80)));
    const rfb::Rect fresh(130, 10, 190, 100);
    lb.owner->steps = {
        [](LoopbackOwner& o) { o.writeAll(); },
        [&](LoopbackOwner& o) {
          o.pb->copyRegion(copied, delta);
          paintNoise(*o.pb, fresh, o.rng);
          rfb::UpdateInfo u;
          u.copied = copied;
          u.copyDelta = delta;
          u.changed = rfb::Region(fresh);
          o.writeUpdate(u);
        },
    };
    std::vector<Pixels> seen;
    std::map<int, int> rects;
    std::string error = lb.run([&](refviewer::Viewer& v) {
      v.handshake({version, true, 10000});
      v.setPixelFormat(vpf);
      v.setEncodings({encoding, enc::kCopyRect});
      for (bool incremental : {false, true}) {
        v.requestUpdate(incremental);
        v.readUntilUpdateEnd();
        seen.push_back(viewerPixels(v));
      }
      rects = v.stats().rectsByEncoding;
    });
    ASSERT_EQ(error, "");
    ASSERT_EQ(seen.size(), lb.owner->sent.size());
    for (size_t i = 0; i < seen.size(); i++) EXPECT_TRUE(seen[i] == lb.owner->sent[i]) << i;
    EXPECT_EQ(rects[enc::kCopyRect], 2);
    EXPECT_GT(rects[encoding], 0);
  }
}

// Cursor shapes in both forms and a desktop resize, then the new picture.
TEST_P(ViewerLoopbackTest, CursorFormsAndDesktopSize) {
  auto [version, encoding] = GetParam();
  refviewer::PixelFormat vpf;
  ASSERT_TRUE(refviewer::PixelFormat::fromName("rgb565", &vpf));
  Loopback lb;
  // A 5x3 alpha cursor with its hotspot at (2, 1) and every alpha value
  // different; a 9x2 mask cursor with its hotspot at (0, 1).
  rfb::CursorWithAlpha alpha(rfb::pixelFormatRgba8888(), rfb::Rect(-2, -1, 3, 2));
  std::vector<uint32_t> rgba;
  for (int y = -1; y < 2; y++)
    for (int x = -2; x < 3; x++) {
      uint32_t a = uint32_t(40 + 13 * rgba.size());
      // Colours no brighter than alpha, so premultiplied or not they stand.
      uint32_t r = a / 2, g = a / 3, b = a / 5;
      rgba.push_back(a << 24 | r << 16 | g << 8 | b);
      alpha.image().setPixel(rfb::Point(x, y), r | g << 8 | b << 16 | a << 24);
    }
  rfb::CursorWithMask mask(lb.owner->conn.getPixelFormat(), nullptr, rfb::Rect(0, -1, 9, 1));
  mask.image().fillRect(mask.getRect(), pixelOf(mask.getPF(), 255, 0, 0));
  mask.image().fillRect(rfb::Rect(0, 0, 9, 1), pixelOf(mask.getPF(), 0, 0, 255));
  mask.mask()[0] = 0xA5;
  mask.mask()[1] = 0x80;
  mask.mask()[2] = 0x0F;
  mask.mask()[3] = 0x00;
  CursorWriter alphaWriter(alpha), maskWriter(mask);
  auto cursorStep = [](rfb::WriteSetCursorCallback* cw) {
    return [cw](LoopbackOwner& o) {
      o.conn.getSWriter()->setCursorCallback(cw);
      rfb::UpdateInfo u;
      u.changed = rfb::Region(rfb::Rect(0, 0, 3, 3));
      o.writeUpdate(u);
    };
  };
  lb.owner->steps = {
      [](LoopbackOwner& o) { o.writeAll(); },
      cursorStep(&alphaWriter),
      cursorStep(&maskWriter),
      [](LoopbackOwner& o) {
        // The size alone; the picture follows at the viewer's next request.
        o.conn.framebuffer = rfb::Rect(0, 0, 90, 70);
        o.pixelFormatChanged(&o.conn, o.conn.getPixelFormat());
        o.conn.getSWriter()->setDesktopSizePending(true);
        o.writeUpdate(rfb::UpdateInfo());
      },
      [](LoopbackOwner& o) { o.writeAll(); },
  };
  refviewer::CursorShape alphaSeen, maskSeen;
  std::vector<Pixels> seen;
  std::string error = lb.run([&](refviewer::Viewer& v) {
    v.handshake({version, false, 10000});
    v.setPixelFormat(vpf);
    v.setEncodings({encoding, enc::kCursorWithAlpha, enc::kDesktopSize});
    v.requestUpdate(false);
    v.readUntilUpdateEnd();
    v.requestUpdate(true);
    v.readUntilUpdateEnd();
    alphaSeen = v.cursor();
    // The classic form for a cursor without alpha once -239 is listed too.
    v.setEncodings({encoding, enc::kCursorWithAlpha, enc::kCursor, enc::kDesktopSize});
    v.requestUpdate(true);
    v.readUntilUpdateEnd();
    maskSeen = v.cursor();
    v.requestUpdate(true);
    v.readUntilUpdateEnd();
    seen.push_back({uint32_t(v.framebuffer().width()), uint32_t(v.framebuffer().height())});
    v.requestUpdate(false);
    v.readUntilUpdateEnd();
    seen.push_back(viewerPixels(v));
  });
  ASSERT_EQ(error, "");
  EXPECT_EQ(alphaSeen.encoding, enc::kCursorWithAlpha);
  EXPECT_EQ(alphaSeen.subEncoding, encoding);
  EXPECT_EQ(alphaSeen.hotX, 2);
  EXPECT_EQ(alphaSeen.hotY, 1);
  EXPECT_EQ(alphaSeen.image.pixels(), rgba);
  EXPECT_EQ(maskSeen.encoding, enc::kCursor);
  EXPECT_EQ(maskSeen.hotX, 0);
  EXPECT_EQ(maskSeen.hotY, 1);
  ASSERT_EQ(maskSeen.image.width(), 9);
  ASSERT_EQ(maskSeen.image.height(), 2);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 9; x++) {
      bool opaque = (mask.mask()[y * 2 + x / 8] >> (7 - x % 8)) & 1;
      uint32_t colour = y == 0 ? 0xFF0000 : 0x0000FF;
      EXPECT_EQ(maskSeen.image.at(x, y), opaque ? colour | 0xFF000000 : colour) << x << "," << y;
    }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Pixels{90, 70}));
  EXPECT_TRUE(seen[1] == lb.owner->sent.back());
}

INSTANTIATE_TEST_SUITE_P(
    VersionsAndEncodings, ViewerLoopbackTest,
    ::testing::Combine(::testing::Values(refviewer::Version{3, 3}, refviewer::Version{3, 7},
                                         refviewer::Version{3, 8}, refviewer::Version{4, 1}),
                       ::testing::Values(enc::kRaw, enc::kHextile)),
    [](const auto& info) {
      const refviewer::Version& v = std::get<0>(info.param);
      return "V" + std::to_string(v.major) + std::to_string(v.minor) +
             refviewer::encodingName(std::get<1>(info.param));
    });

}  // namespace
}  // namespace rfbsec::test
