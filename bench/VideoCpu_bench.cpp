// The server program's CPU time per change of its desktop, sent as 6.0 RTP
// video (the reference viewer program over the UDP transport) against the
// same change sent as a 5.0 update over TCP: one server with its agent on a
// private 1920x1080 Xvfb, both viewers asking for ZRLE under the same cipher
// suite, alternated in one run. Arg 0 is the change: 0 the whole screen, 1 a
// 64x64 square. A change is a copy of one of two desktop-like pictures that
// differ in every pixel; the changes are spaced so that each one is sent on
// its own. The counters give the server's CPU per change at 6.0 and at 5.0
// and their ratio (the goal is at most 1.3). Every viewer's last picture must
// equal the screen. Beside them: the server's wake-ups per change and its CPU
// per second of an idle session. Skips when Xvfb cannot be started.
// clang-format off
#include <benchmark/benchmark.h>
// Before Xlib: its macros (None, Cursor) would break these.
#include "bench/ServerProcess.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "tools/refviewer/Framebuffer.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/libs/xagent/XTestServer_test.h"

namespace {

using Clock = std::chrono::steady_clock;
using qorSvr::RunProgram;

constexpr int kWidth = 1920, kHeight = 1080;
// Where the small change goes, and where the pointer rests (out of it).
constexpr int kSmallX = 600, kSmallY = 400, kSmallSize = 64;
constexpr int kPointerX = kWidth - 20, kPointerY = kHeight - 20;
const char* const kSuite = "RA4_128";
const char* const kEncodings = "zrle,copyrect,raw,desktopsize,cursor";

void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t hash(uint32_t a, uint32_t b) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0xC2B2AE3Du;
  return h ^ (h >> 13);
}

// A desktop: a gradient background, windows with title bars and lines of
// text in a small set of glyphs, and one window holding a photograph-like
// picture. 0xRRGGBB pixels.
std::vector<uint32_t> desktopPicture() {
  std::vector<uint32_t> p(size_t(kWidth) * kHeight);
  auto rgb = [](int r, int g, int b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); };
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++)
      p[size_t(y) * kWidth + x] =
          rgb(30 + y * 60 / kHeight, 60 + y * 80 / kHeight, 110 + y * 100 / kHeight);
  auto fill = [&](int x0, int y0, int w, int h, uint32_t c) {
    for (int y = y0; y < y0 + h && y < kHeight; y++)
      for (int x = x0; x < x0 + w && x < kWidth; x++) p[size_t(y) * kWidth + x] = c;
  };
  struct Window {
    int x, y, w, h;
    bool photo;
  };
  const Window windows[] = {{80, 60, 900, 620, false},
                            {1300, 100, 480, 320, true},
                            {700, 320, 1000, 660, false},
                            {150, 720, 620, 330, false}};
  for (const Window& win : windows) {
    fill(win.x - 1, win.y - 1, win.w + 2, win.h + 2, rgb(40, 40, 40));
    fill(win.x, win.y, win.w, 24, rgb(50, 90, 160));
    fill(win.x, win.y + 24, win.w, win.h - 24, rgb(250, 250, 250));
    const int top = win.y + 28;
    for (int y = top; y < win.y + win.h; y++)
      for (int x = win.x; x < win.x + win.w; x++) {
        uint32_t& px = p[size_t(y) * kWidth + x];
        if (win.photo) {
          double v = std::sin(x * 0.013 + y * 0.007) + std::cos(x * 0.004 - y * 0.011);
          int n = int(hash(uint32_t(x), uint32_t(y)) % 6);
          px = rgb(std::clamp(int(128 + 50 * v) + n, 0, 255),
                   std::clamp(int(110 + 40 * std::sin(y * 0.02)) + n, 0, 255),
                   std::clamp(int(90 + 60 * std::cos(x * 0.017)) + n, 0, 255));
          continue;
        }
        // Text: 8x16 cells, glyphs from a set of 80 with 6x10 bits each,
        // spaces between words and lines of uneven length.
        int line = (y - top) / 16, col = (x - win.x - 8) / 8;
        int cx = (x - win.x - 8) % 8, cy = (y - top) % 16;
        if (x < win.x + 8 || cx >= 6 || cy < 3 || cy >= 13) continue;
        if (col > 40 + int(hash(uint32_t(line), 7) % 60) ||
            hash(uint32_t(line), uint32_t(col)) % 7 == 0)
          continue;
        uint32_t glyph = hash(uint32_t(line), uint32_t(col)) % 80;
        if (hash(glyph, uint32_t(cy * 6 + cx)) % 10 < 3) px = rgb(20, 20, 20);
      }
  }
  return p;
}

// The display and the two pictures, kept on the X server as pixmaps.
class Desktop {
 public:
  Desktop() : x_("1920x1080x24") {
    dpy_ = x_.display();
    if (!dpy_) return;
    Window root = DefaultRootWindow(dpy_);
    int screen = DefaultScreen(dpy_);
    gc_ = XCreateGC(dpy_, root, 0, nullptr);
    std::vector<uint32_t> pixels = desktopPicture();
    for (int i = 0; i < 2; i++) {
      // The second differs from the first in every pixel.
      if (i == 1)
        for (uint32_t& v : pixels) v ^= 0x203040;
      pictures_[i] =
          XCreatePixmap(dpy_, root, kWidth, kHeight, unsigned(DefaultDepth(dpy_, screen)));
      XImage* img =
          XCreateImage(dpy_, DefaultVisual(dpy_, screen), unsigned(DefaultDepth(dpy_, screen)),
                       ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, 0);
      XPutImage(dpy_, pictures_[i], gc_, img, 0, 0, 0, 0, kWidth, kHeight);
      img->data = nullptr;
      XDestroyImage(img);
    }
    XWarpPointer(dpy_, 0, root, 0, 0, 0, 0, kPointerX, kPointerY);
    show(0, false);
  }
  ~Desktop() {
    if (!dpy_) return;
    for (Pixmap p : pictures_) XFreePixmap(dpy_, p);
    XFreeGC(dpy_, gc_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  const char* name() const { return x_.name(); }
  // Copies picture i % 2 onto the screen, whole or its small square only.
  void show(int i, bool small) {
    Window root = DefaultRootWindow(dpy_);
    if (small)
      XCopyArea(dpy_, pictures_[i % 2], root, gc_, kSmallX, kSmallY, kSmallSize, kSmallSize,
                kSmallX, kSmallY);
    else
      XCopyArea(dpy_, pictures_[i % 2], root, gc_, 0, 0, kWidth, kHeight, 0, 0);
    XSync(dpy_, False);
  }
  // Pixels where the viewer's saved picture differs from the screen, out of
  // the pointer's box (all of them when the sizes differ).
  long differingFromScreen(const std::string& ppm) {
    refviewer::Framebuffer fb(1, 1);
    if (!fb.loadPpm(ppm) || fb.width() != kWidth || fb.height() != kHeight)
      return long(kWidth) * kHeight;
    XImage* img =
        XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    long n = 0;
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < kWidth; x++)
        if ((std::abs(x - kPointerX) > 32 || std::abs(y - kPointerY) > 32) &&
            (fb.at(x, y) & 0xFFFFFF) != (XGetPixel(img, x, y) & 0xFFFFFF))
          n++;
    XDestroyImage(img);
    return n;
  }

 private:
  xagent::test::XTestServer x_;
  Display* dpy_ = nullptr;
  GC gc_{};
  Pixmap pictures_[2] = {};
};

// What every thread of a process has used so far.
struct Usage {
  int64_t cpuNs = 0;
  // Times a thread went to sleep and was woken.
  int64_t wakeups = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::string task = dir + "/" + e->d_name;
    long long n = 0;
    if (FILE* f = fopen((task + "/schedstat").c_str(), "r")) {
      if (fscanf(f, "%lld", &n) == 1) u.cpuNs += n;
      fclose(f);
    }
    if (FILE* f = fopen((task + "/status").c_str(), "r")) {
      char line[256];
      while (fgets(line, sizeof line, f))
        if (sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) u.wakeups += n;
      fclose(f);
    }
  }
  if (d) closedir(d);
  return u;
}

// Until the process has used less than 0.2 ms of CPU in 150 ms, or 20 s.
void awaitQuiet(pid_t pid) {
  int64_t last = usageOf(pid).cpuNs;
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
    sleepMs(150);
    int64_t now = usageOf(pid).cpuNs;
    if (now - last < 200000) return;
    last = now;
  }
}

// The number after ", label " in a summary line; -1 without.
long summaryNumber(const std::string& out, const std::string& label) {
  size_t at = out.find(", " + label + " ");
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + label.size() + 3);
}

// What the server logs once a viewer's session is set up.
const char* const kSessionStarted = "Initialisation done";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The last lines of a log.
std::string tail(const std::string& log) {
  size_t at = log.size();
  for (int lines = 0; lines < 15 && at != std::string::npos && at > 0; lines++)
    at = log.rfind('\n', at - 1);
  return at == std::string::npos ? log : log.substr(at);
}

class Rig {
 public:
  Rig() {
    if (!desktop.ok()) {
      why = "Xvfb could not be started";
      return;
    }
    port = bench::freePort();
    server.env = {{"DISPLAY", desktop.name()}};
    server.start(bench::serverProgram(),
                 {"-virtual", "RfbPort=" + std::to_string(port), "localhost=1", "Log=*:stderr:30",
                  "SecurityTypes=None", std::string("Encryption=") + kSuite, "Authentication=None",
                  "RsaPrivateKeyFile=" + server.dir() + "/private.key", "StartUI=0"});
    if (!server.waitForStderr("agent connected", 60))
      why = "the server did not start: " + server.err();
  }
  ~Rig() {
    server.signal(SIGTERM);
    server.wait(30);
  }

  // What a session cost the server: per change, and per second before the
  // first change.
  struct Cost {
    double cpuNs = 0;
    double wakeups = 0;
    double idleCpuNs = 0;
  };
  // One viewer session with `changes` changes spaced by gapMs; false with
  // `error` set when a change did not reach the viewer.
  bool session(bool v6, bool small, int changes, int gapMs, Cost* cost, std::string* error) {
    RunProgram viewer;
    std::string ppm = viewer.dir() + "/screen.ppm";
    std::vector<std::string> args = {"-proto",     v6 ? "6.0" : "5.0",
                                     "-transport", v6 ? "sctp" : "tcp",
                                     "-suite",     kSuite,
                                     "-encodings", kEncodings,
                                     "-idle",      "2000",
                                     "-timeout",   "120000",
                                     "-ppm",       ppm};
    if (!v6) args.insert(args.end(), {"-updates", "1000000"});
    args.push_back("127.0.0.1:" + std::to_string(port));
    // The screen as it will be at the end of the session before, so that
    // the first change changes it.
    desktop.show(shown, false);
    const size_t sessions = count(server.err(), kSessionStarted);
    viewer.start(REFVIEWER_PATH, args);
    // The session is set up, its first picture sent, then nothing.
    for (auto end = Clock::now() + std::chrono::seconds(60);
         count(server.err(), kSessionStarted) == sessions && Clock::now() < end;)
      sleepMs(20);
    sleepMs(300);
    awaitQuiet(server.pid());
    const Usage idle = usageOf(server.pid());
    sleepMs(1000);
    const Usage before = usageOf(server.pid());
    auto start = Clock::now();
    for (int i = 1; i <= changes; i++) {
      desktop.show(++shown, small);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(gapMs * i));
    }
    const Usage after = usageOf(server.pid());
    int rc = viewer.wait(180);
    std::string out = viewer.out();
    long got = summaryNumber(out, v6 ? "frames" : "updates");
    long differing = desktop.differingFromScreen(ppm);
    if (rc != 0 || got < changes + 1 || differing != 0) {
      *error = std::string(v6 ? "6.0" : "5.0") + " viewer " + std::to_string(rc) + ", " +
               std::to_string(got) + " pictures for " + std::to_string(changes) + " changes, " +
               std::to_string(differing) + " pixels unlike the screen: " + out + viewer.err() +
               "\nserver: " + tail(server.err());
      return false;
    }
    cost->cpuNs += double(after.cpuNs - before.cpuNs) / changes;
    cost->wakeups += double(after.wakeups - before.wakeups) / changes;
    cost->idleCpuNs += double(before.cpuNs - idle.cpuNs);
    return true;
  }

  Desktop desktop;
  RunProgram server;
  int port = -1;
  int shown = 0;
  std::string why;
};

void BM_ServerCpuPerChange(benchmark::State& state) {
  static Rig rig;
  if (!rig.why.empty()) {
    state.SkipWithError(rig.why.c_str());
    return;
  }
  const bool small = state.range(0) == 1;
  const int changes = small ? 60 : 20;
  const int gapMs = small ? 60 : 250;
  Rig::Cost v6, v5;
  bool v6First = true;
  for (auto _ : state) {
    std::string error;
    Rig::Cost a, b;
    if (rig.session(v6First, small, changes, gapMs, &a, &error))
      rig.session(!v6First, small, changes, gapMs, &b, &error);
    if (!error.empty()) {
      static std::string message;
      message = error;
      state.SkipWithError(message.c_str());
      return;
    }
    Rig::Cost& first = v6First ? v6 : v5;
    Rig::Cost& second = v6First ? v5 : v6;
    for (auto [to, from] : {std::pair{&first, &a}, std::pair{&second, &b}}) {
      to->cpuNs += from->cpuNs;
      to->wakeups += from->wakeups;
      to->idleCpuNs += from->idleCpuNs;
    }
    v6First = !v6First;
    state.SetIterationTime((a.cpuNs + b.cpuNs) * changes / 1e9);
  }
  const double n = double(state.iterations());
  state.counters["cpu6_us"] = v6.cpuNs / n / 1e3;
  state.counters["cpu5_us"] = v5.cpuNs / n / 1e3;
  state.counters["ratio"] = v6.cpuNs / v5.cpuNs;
  state.counters["wakeups6"] = v6.wakeups / n;
  state.counters["wakeups5"] = v5.wakeups / n;
  state.counters["idle6_us_per_s"] = v6.idleCpuNs / n / 1e3;
  state.counters["idle5_us_per_s"] = v5.idleCpuNs / n / 1e3;
}
BENCHMARK(BM_ServerCpuPerChange)
    ->ArgName("small")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
