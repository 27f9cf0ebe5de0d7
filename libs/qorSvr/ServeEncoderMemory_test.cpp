// Every encoding the server offers, at 32, 16 and 8 bits a pixel, at 3.8
// and 5.0 (and ZRLE at 6.0), to a viewer that keeps asking while the whole
// screen keeps changing: the server's memory stays within a fixed bound
// above what it used at start, and once the changes stop the viewer's
// picture is the screen's (close to it for the lossy encodings). The real
// server with its agent on a private Xvfb, over loopback; every process is
// started here and stopped by its pid.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/Viewer.h"
#include "tools/v5client/Session.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qorSvr {
namespace {

namespace enc = refviewer::encoding;

constexpr int kScreenWidth = 320, kScreenHeight = 240;
// Updates a viewer takes while the screen changes.
constexpr int kUpdates = 200;
// What the server may grow by over all the viewers of a case: their
// encoders' state and buffers. An encoder whose buffers grow with every
// update goes far past it within a few dozen.
constexpr long kMemoryBoundKiB = 96L * 1024;

struct Encoding {
  const char* name;
  int number;
  double minPsnr;  // 0: the picture must be exact
};
const Encoding kEncodings[] = {
    {"raw", enc::kRaw, 0},    {"hextile", enc::kHextile, 0}, {"trle", enc::kTRLE, 0},
    {"zrle", enc::kZRLE, 0},  {"zrle2", enc::kZRLE2, 0},     {"jpeg", enc::kJPEG, 30},
    {"jrle", enc::kJRLE, 30},
};

// The whole screen in turn one of three pictures of fine grain, each in its
// own pair of near colours: every pixel changes from one to the next, and
// each compresses poorly. Each is drawn straight onto the root window and
// synced: once next() returns, the X server has it.
class ScreenPainter {
 public:
  explicit ScreenPainter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    const int w = DisplayWidth(dpy_, screen), h = DisplayHeight(dpy_, screen);
    // The two of a pair differ in brightness alone, which JPEG keeps at
    // full resolution.
    const uint32_t colours[3][2] = {
        {0xc04020, 0xe06040}, {0x2050a0, 0x4070c0}, {0xe0e0c0, 0xc0c0a0}};
    uint32_t seed = 7;
    for (int k = 0; k < 3; k++) {
      pictures_[k].resize(size_t(w) * size_t(h));
      for (uint32_t& p : pictures_[k]) {
        seed = seed * 1664525u + 1013904223u;
        p = colours[k][seed >> 31];
      }
      images_[k] = XCreateImage(dpy_, DefaultVisual(dpy_, screen), 24, ZPixmap, 0,
                                reinterpret_cast<char*>(pictures_[k].data()), unsigned(w),
                                unsigned(h), 32, 0);
    }
  }
  ~ScreenPainter() {
    for (XImage*& image : images_)
      if (image) {
        image->data = nullptr;  // the picture's own
        XDestroyImage(image);
      }
    if (dpy_) XCloseDisplay(dpy_);
  }
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  bool ok() const { return dpy_ && images_[0] && images_[1] && images_[2]; }
  void next() {
    XImage* image = images_[count_++ % 3];
    const int screen = DefaultScreen(dpy_);
    XPutImage(dpy_, RootWindow(dpy_, screen), DefaultGC(dpy_, screen), image, 0, 0, 0, 0,
              unsigned(image->width), unsigned(image->height));
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  std::vector<uint32_t> pictures_[3];
  XImage* images_[3] = {};
  int count_ = 0;
};

// A child process of the test that keeps painting until stop(), which
// returns once the picture being drawn is on the screen.
class ScreenChanger {
 public:
  explicit ScreenChanger(const std::string& display) {
    run.start("/bin/true", {}, [display] {
      ScreenPainter painter(display);
      if (!painter.ok()) return 2;
      while (access("stop", F_OK) != 0) painter.next();
      return 0;
    });
  }
  // The exit code: 0 once the screen is still.
  int stop() {
    std::ofstream(run.dir() + "/stop") << "stop\n";
    return run.wait(60);
  }
  RunProgram run;
};

// The colour a viewer of format `pf` has for screen colour c.
uint32_t asSeenIn(const refviewer::PixelFormat& pf, uint32_t c) {
  return pf.toArgb(pf.fromArgb(c)) & 0xFFFFFF;
}

// The pointer rests at the middle of a fresh display; the capture has no
// sprite for it.
bool nearPointer(int x, int y) {
  return std::abs(x - kScreenWidth / 2) <= 32 && std::abs(y - kScreenHeight / 2) <= 32;
}

// Pixels where the picture is not the screen in the viewer's format (all
// of them when the sizes differ).
long differingIn(const refviewer::Framebuffer& fb, const Capture& c,
                 const refviewer::PixelFormat& pf) {
  if (fb.width() != c.width || fb.height() != c.height) return long(c.width) * c.height + 1;
  long n = 0;
  for (int y = 0; y < c.height; y++)
    for (int x = 0; x < c.width; x++)
      if (!nearPointer(x, y)) n += (fb.at(x, y) & 0xFFFFFF) != asSeenIn(pf, c.at(x, y));
  return n;
}

// Peak signal-to-noise ratio in dB (1000 for equal pictures, 0 for
// different sizes). A lossy encoding sends some pixels in full colour and
// others in the viewer's format: each channel counts against the nearer.
double psnrIn(const refviewer::Framebuffer& fb, const Capture& c,
              const refviewer::PixelFormat& pf) {
  if (fb.width() != c.width || fb.height() != c.height) return 0;
  double squares = 0;
  long samples = 0;
  for (int y = 0; y < c.height; y++)
    for (int x = 0; x < c.width; x++) {
      if (nearPointer(x, y)) continue;
      uint32_t a = fb.at(x, y), full = c.at(x, y), reduced = asSeenIn(pf, full);
      for (int shift = 0; shift < 24; shift += 8) {
        int v = int(a >> shift & 255);
        double d = std::min(std::abs(v - int(full >> shift & 255)),
                            std::abs(v - int(reduced >> shift & 255)));
        squares += d * d;
        samples++;
      }
    }
  if (squares == 0) return 1000;
  return 10 * std::log10(255.0 * 255.0 * double(samples) / squares);
}

struct Case {
  const char* name;
  int major;  // 3 (3.8), 5 or 6
  std::vector<std::string> formats;
};

// The case's name in the test's name and messages.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ServeEncoderMemoryTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // Freed memory goes back for reuse rather than into a large quarantine.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string(asan && *asan ? std::string(asan) + ":" : "") +
                              "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
    server = std::make_unique<Server>(
        // A high JPEG quality: images of many bytes, and a picture far
        // closer to the screen than another of the grains would be. The
        // agent reports each change at once rather than 40 times a second.
        x, std::vector<std::string>{"StartUI=0", "JpegQuality=95", "UpdatePeriod=1"}, freePort(),
        std::vector<std::string>{"SecurityTypes=None", "Encryption=RA4_128", "Authentication=None",
                                 "RsaPrivateKeyFile=" + keys.dir() + "/private.key"},
        std::string(),
        std::vector<std::pair<std::string, std::string>>{{"ASAN_OPTIONS", asanOptions}});
    ASSERT_TRUE(server->run.waitForStderr("agent connected")) << server->run.err();
    baseline = statusKiB(server->run.pid(), "VmRSS");
    ASSERT_GT(baseline, 0);
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->terminate(), 0) << server->run.err();
    }
  }

  // How far the server's peak is above its start, in KiB; LONG_MAX once
  // it has gone.
  long grownKiB() {
    long peak = statusKiB(server->run.pid(), "VmHWM");
    return peak < 0 ? LONG_MAX : peak - baseline;
  }

  // The viewer in `format` past its first full picture, taking only `e`.
  std::unique_ptr<refviewer::Viewer> connect(int major, const refviewer::PixelFormat& pf, int e) {
    auto v = std::make_unique<refviewer::Viewer>(server->connect(), true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 60000;
    options.version = {3, 8};
    if (major == 5) {
      v5client::ClientOptions o;
      o.suites = {0x0202};
      o.viewerKey = sharedViewerKey();
      options.layer = std::make_shared<v5client::Session>(o);
    }
    v->handshake(options);
    v->setPixelFormat(pf);
    v->setEncodings({e, enc::kDesktopSize, enc::kCursorWithAlpha, enc::kCursor});
    if (!awaitDesktop(*v, kScreenWidth)) return nullptr;
    return v;
  }

  // kUpdates updates while the screen changes, then the picture once it is
  // still: the server sends what the picture lacks.
  void takeUpdates(int major, const std::string& format, const Encoding& e) {
    refviewer::PixelFormat pf;
    ASSERT_TRUE(refviewer::PixelFormat::fromName(format, &pf));
    ScreenPainter painter(x.name());
    ASSERT_TRUE(painter.ok());
    std::unique_ptr<refviewer::Viewer> v = connect(major, pf, e.number);
    ASSERT_NE(v, nullptr) << server->run.err();
    // Every update has the whole screen changed since the one before. An
    // encoder that loses its bound is stopped early, before it takes the
    // machine's memory.
    for (int i = 0; i < kUpdates; i++) {
      painter.next();
      v->requestUpdate(true);
      v->readUntilUpdateEnd();
      ASSERT_LT(grownKiB(), kMemoryBoundKiB) << "after update " << i;
    }
    const auto& counts = v->stats().rectsByEncoding;
    EXPECT_GE(counts.count(e.number) ? counts.at(e.number) : 0, kUpdates);
    std::optional<Capture> screen = captureScreen(x.name());
    ASSERT_TRUE(screen);
    long differing = -1;
    double quality = 0;
    for (int round = 0; round < 10; round++) {
      differing = differingIn(v->framebuffer(), *screen, pf);
      quality = psnrIn(v->framebuffer(), *screen, pf);
      if (e.minPsnr == 0 ? differing == 0 : quality >= e.minPsnr) break;
      v->requestUpdate(true);
      v->readUntilUpdateEnd();
    }
    if (e.minPsnr == 0) {
      EXPECT_EQ(differing, 0);
    } else {
      EXPECT_GE(quality, e.minPsnr) << differing << " pixels differ";
    }
  }

  // The same at 6.0 through the viewer program: kUpdates frames while the
  // screen changes, then a fresh viewer's picture once it is still.
  void takeFrames(const std::string& format) {
    refviewer::PixelFormat pf;
    ASSERT_TRUE(refviewer::PixelFormat::fromName(format, &pf));
    auto viewer = [&](int frames, const std::string& ppm) {
      RunProgram p;
      p.start(REFVIEWER_PATH,
              {"-proto", "6.0", "-transport", "sctp", "-suite", "RA4_128", "-format", format,
               "-encodings", "zrle", "-updates", std::to_string(frames), "-timeout", "60000",
               "-ppm", ppm.empty() ? p.dir() + "/screen.ppm" : ppm,
               "127.0.0.1:" + std::to_string(server->port())});
      int code = p.wait(300);
      EXPECT_EQ(code, 0) << p.out() << p.err() << "\n" << server->run.err();
      return code;
    };
    ScreenChanger changer(x.name());
    ASSERT_EQ(viewer(kUpdates, {}), 0);
    ASSERT_EQ(changer.stop(), 0) << changer.run.err();
    std::optional<Capture> screen = captureScreen(x.name());
    ASSERT_TRUE(screen);
    // The server's picture catches up with the screen: a few rounds.
    long differing = -1;
    RunProgram files;
    const std::string ppm = files.dir() + "/still.ppm";
    for (int round = 0; round < 5 && differing != 0; round++) {
      ASSERT_EQ(viewer(1, ppm), 0);
      refviewer::Framebuffer fb;
      ASSERT_TRUE(fb.loadPpm(ppm));
      differing = differingIn(fb, *screen, pf);
    }
    EXPECT_EQ(differing, 0);
  }

  Xvfb x{kScreenWidth, kScreenHeight};
  RunProgram keys;
  std::unique_ptr<Server> server;
  long baseline = -1;
};

TEST_P(ServeEncoderMemoryTest, MemoryStaysBoundedAndThePictureEndsRight) {
  const Case& c = GetParam();
  for (const std::string& format : c.formats) {
    if (c.major == 6) {
      SCOPED_TRACE(format);
      takeFrames(format);
      EXPECT_LT(grownKiB(), kMemoryBoundKiB) << server->run.err();
      continue;
    }
    for (const Encoding& e : kEncodings) {
      SCOPED_TRACE(format + " " + e.name);
      try {
        takeUpdates(c.major, format, e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << ex.what() << "\n" << grownKiB() << " KiB more\n" << server->run.err();
      } catch (const plat::Exception& ex) {
        ADD_FAILURE() << ex.str() << "\n" << grownKiB() << " KiB more\n" << server->run.err();
      }
      ASSERT_LT(grownKiB(), kMemoryBoundKiB) << server->run.err();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ServeEncoderMemoryTest,
    ::testing::Values(Case{"Rfb38At32Bits", 3, {"rgb888"}}, Case{"Rfb38At16Bits", 3, {"rgb565"}},
                      Case{"Rfb38At8Bits", 3, {"bgr233"}}, Case{"Rfb50At32Bits", 5, {"rgb888"}},
                      Case{"Rfb50At16Bits", 5, {"rgb565"}}, Case{"Rfb50At8Bits", 5, {"bgr233"}},
                      Case{"Rfb60Zrle", 6, {"rgb888", "rgb565", "bgr233"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorSvr
