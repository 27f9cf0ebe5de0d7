// The annotation overlay's CPU while 100 lines fade: the real `ktvqannotator`
// on a private Xvfb, given the lines over its "Annotator" channel as the
// server gives them, against a plain loop of this program's own that draws
// the same 100 lines every 33 ms with the same X calls. Counters (CPU
// seconds per wall-clock second over the same window): "overlay" from the
// program's /proc/<pid>/schedstat, "plain" from this thread's CPU clock, and
// "ratio" = overlay / plain (the goal is at most 1.2). Skips without Xvfb.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ktvqannotator/X11Annotator.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/annotation/server/annotators/Annotation.h"
#include "libs/annotation/server/annotators/AnnotatorChannel.h"
// Last: Xlib's macros (None, Status) would break the headers above.
// clang-format off
#include "kqcore/libs/xagent/XTestServer_test.h"
#include <X11/extensions/shape.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kShapes = 100;
constexpr int kWidth = 10;
constexpr uint32_t kColour = 0xFFFF0000;
// 255 steps of 33 ms: one step per frame, longer than any window.
constexpr int kFadeMs = 255 * 33;
constexpr int kFrameMs = 33;
constexpr auto kWindow = std::chrono::seconds(3);
// The highest level of the server's default "Log".
constexpr uint32_t kServerLogLevel = 30;

struct Line {
  int x1, y1, x2, y2;
};

// Lines that do not meet, so each is its own shape.
std::vector<Line> lines() {
  std::vector<Line> out;
  for (int i = 0; i < kShapes; i++) out.push_back({20 + 6 * i, 30, 60 + 5 * i, 450});
  return out;
}

double ticksToSeconds(unsigned long long ticks) {
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// A process's time on the CPU, in seconds; negative when unreadable. The
// scheduler's nanosecond count where the kernel keeps it: utime + stime
// count in 10 ms ticks, coarser than the overlay's whole use in a window.
double processCpu(pid_t pid) {
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  if (sched >> ns) return double(ns) / 1e9;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command may hold spaces: fields count from after its closing bracket.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; i++) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return ticksToSeconds(utime + stime);
}

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The overlay program, joined to this process by a socket pair as the
// server's user helper joins it; its "Annotator" channel driven as the
// server's annotator drives it.
class Overlay : io::MsgIpc::Callback, io::MsgIpc::Reader {
 public:
  explicit Overlay(const char* display) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      setenv("DISPLAY", display, 1);
      std::string fd = std::to_string(fds[1]);
      execl(KTVQANNOTATOR_PATH, KTVQANNOTATOR_PATH, fd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    ipc = &channel_;
    channel_.addReader(annotation::kChannelMsg, this);
    channel_.ioAccept(new io::FdIo(fds[0], true, false));
    // The server tells a new overlay at once up to which level it wants log
    // messages: its own default, info.
    rdr::FramedOutStream& os = channel_.writeMsg("setLogLevel");
    os.writeU32(kServerLogLevel);
    os.endMsg(true);
  }
  ~Overlay() override {
    channel_.removeReader(this);
    ipc = nullptr;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool available() const { return available_ && !closed_; }

  // Turns the loop for `ms`, or until `done` holds.
  template <class Done>
  void turn(int ms, Done done) {
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end && !done();)
      loop_.processEvents(10);
  }

  void addLines(uint64_t owner) {
    for (const Line& l : lines()) {
      rdr::FramedOutStream& os = channel_.writeMsg(annotation::kChannelMsg);
      os.writeU8(annotation::kChanAdd);
      os.writeU32(uint32_t(owner >> 32));
      os.writeU32(uint32_t(owner));
      os.writeU32(kColour);
      os.writeS32(0);
      os.writeS32(kFadeMs);
      os.writeU8(uint8_t(annotation::kShapeLine));
      annotation::LineData(l.x1, l.y1, l.x2, l.y2, kWidth).write(os);
      os.endMsg(true);
    }
  }

  void removeAll() {
    rdr::FramedOutStream& os = channel_.writeMsg(annotation::kChannelMsg);
    os.writeU8(annotation::kChanRemoveAll);
    os.writeU8(0);
    os.endMsg(true);
  }

 private:
  void ipcClosed(io::MsgIpc*) override { closed_ = true; }
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    if (in.readU8() == annotation::kChanAvailable) available_ = in.readU8() != 0;
    return true;
  }

  io::FdSelectManager loop_;
  io::MsgIpc channel_{this, "Annotator"};
  pid_t pid_ = -1;
  bool available_ = false;
  bool closed_ = false;
};

// The overlay's window and drawing, done plainly: every frame the whole
// picture of all lines at the frame's fading step, with the calls the X11
// back end makes for one redraw.
class PlainLoop {
 public:
  explicit PlainLoop(Display* dpy) : dpy_(dpy) {
    int screen = DefaultScreen(dpy);
    depth_ = DefaultDepth(dpy, screen);
    w_ = unsigned(DisplayWidth(dpy, screen));
    h_ = unsigned(DisplayHeight(dpy, screen));
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.border_pixel = 0;
    attrs.background_pixmap = None;
    window_ = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, w_, h_, 0, depth_, InputOutput,
                            DefaultVisual(dpy, screen),
                            CWOverrideRedirect | CWBorderPixel | CWBackPixmap, &attrs);
    picture_ = XCreatePixmap(dpy, window_, w_, h_, unsigned(depth_));
    mask_ = XCreatePixmap(dpy, window_, w_, h_, 1);
    pictureGc_ = XCreateGC(dpy, picture_, 0, nullptr);
    maskGc_ = XCreateGC(dpy, mask_, 0, nullptr);
    XGCValues copyValues{};
    copyValues.graphics_exposures = False;
    copyGc_ = XCreateGC(dpy, window_, GCGraphicsExposures, &copyValues);
    XShapeCombineRectangles(dpy, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XShapeCombineMask(dpy, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
    XMapRaised(dpy, window_);
    XSync(dpy, False);
    // The area every frame redraws: all lines with their width.
    int x1 = INT32_MAX, y1 = INT32_MAX, x2 = 0, y2 = 0;
    for (const Line& l : lines_) {
      x1 = std::min({x1, l.x1 - kWidth, l.x2 - kWidth});
      y1 = std::min({y1, l.y1 - kWidth, l.y2 - kWidth});
      x2 = std::max({x2, l.x1 + kWidth, l.x2 + kWidth});
      y2 = std::max({y2, l.y1 + kWidth, l.y2 + kWidth});
    }
    clip_ = XRectangle{short(x1), short(y1), (unsigned short)(x2 - x1), (unsigned short)(y2 - y1)};
  }
  ~PlainLoop() {
    XFreeGC(dpy_, pictureGc_);
    XFreeGC(dpy_, maskGc_);
    XFreeGC(dpy_, copyGc_);
    XFreePixmap(dpy_, picture_);
    XFreePixmap(dpy_, mask_);
    XDestroyWindow(dpy_, window_);
    XSync(dpy_, False);
  }

  // Frames every 33 ms until `end`.
  void run(Clock::time_point end) {
    int step = 0;
    for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(kFrameMs)) {
      frame(step++);
      std::this_thread::sleep_until(next + std::chrono::milliseconds(kFrameMs));
    }
  }

 private:
  void frame(int step) {
    XSetClipRectangles(dpy_, pictureGc_, 0, 0, &clip_, 1, Unsorted);
    XSetClipRectangles(dpy_, maskGc_, 0, 0, &clip_, 1, Unsorted);
    XSetForeground(dpy_, pictureGc_, 0);
    XFillRectangle(dpy_, picture_, pictureGc_, clip_.x, clip_.y, clip_.width, clip_.height);
    XSetForeground(dpy_, maskGc_, 0);
    XFillRectangle(dpy_, mask_, maskGc_, clip_.x, clip_.y, clip_.width, clip_.height);
    XSetForeground(dpy_, maskGc_, 1);
    unsigned long pixel = fadedPixel(step);
    for (const Line& l : lines_) {
      XPoint points[2] = {{short(l.x1), short(l.y1)}, {short(l.x2), short(l.y2)}};
      XSetLineAttributes(dpy_, pictureGc_, kWidth, LineSolid, CapRound, JoinRound);
      XSetLineAttributes(dpy_, maskGc_, kWidth, LineSolid, CapRound, JoinRound);
      XSetForeground(dpy_, pictureGc_, pixel);
      XDrawLines(dpy_, picture_, pictureGc_, points, 2, CoordModeOrigin);
      XDrawLines(dpy_, mask_, maskGc_, points, 2, CoordModeOrigin);
    }
    XShapeCombineMask(dpy_, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
    XCopyArea(dpy_, picture_, window_, copyGc_, clip_.x, clip_.y, clip_.width, clip_.height,
              clip_.x, clip_.y);
    XFlush(dpy_);
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
    }
  }

  // The line colour `step` steps into its fade, as the overlay works it out.
  unsigned long fadedPixel(int step) const {
    return annotator::premultipliedPixel(fade_.colourAtStep(step), depth_);
  }

  Display* dpy_;
  std::vector<Line> lines_ = lines();
  annotation::Annotation fade_{0,
                               annotation::kShapeLine,
                               annotation::ShapePtr(new annotation::LineData(0, 0, 1, 1, kWidth)),
                               kColour,
                               kFadeMs,
                               0};
  int depth_ = 24;
  unsigned w_ = 0, h_ = 0;
  Window window_ = 0;
  Pixmap picture_ = 0;
  Pixmap mask_ = 0;
  GC pictureGc_ = nullptr;
  GC maskGc_ = nullptr;
  GC copyGc_ = nullptr;
  XRectangle clip_{};
};

xagent::test::XTestServer& xserver() {
  // Destroyed at exit, which stops the Xvfb.
  static xagent::test::XTestServer x("1024x768x24");
  return x;
}

void BM_AnnotatorFade(benchmark::State& state) {
  Display* dpy = xserver().display();
  if (!dpy) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  Overlay overlay(xserver().name());
  overlay.turn(30000, [&] { return overlay.available(); });
  if (!overlay.available()) {
    state.SkipWithError("the overlay did not become available");
    return;
  }
  double overlayCpu = 0, overlayWall = 0, plainCpu = 0, plainWall = 0;
  uint64_t owner = 1;
  for (auto _ : state) {
    // The lines reach the overlay before the window opens.
    overlay.addLines(owner++);
    overlay.turn(100, [] { return false; });
    double before = processCpu(overlay.pid());
    auto start = Clock::now();
    overlay.turn(int(std::chrono::milliseconds(kWindow).count()), [] { return false; });
    double after = processCpu(overlay.pid());
    overlayWall += std::chrono::duration<double>(Clock::now() - start).count();
    overlay.removeAll();
    overlay.turn(200, [] { return false; });
    if (before < 0 || after < 0) {
      state.SkipWithError("the overlay's /proc/<pid>/stat could not be read");
      return;
    }
    overlayCpu += after - before;

    PlainLoop plain(dpy);
    double plainBefore = threadCpu();
    auto plainStart = Clock::now();
    plain.run(plainStart + kWindow);
    plainCpu += threadCpu() - plainBefore;
    plainWall += std::chrono::duration<double>(Clock::now() - plainStart).count();
  }
  double overlayRate = overlayCpu / overlayWall;
  double plainRate = plainCpu / plainWall;
  state.counters["overlay"] = overlayRate;
  state.counters["plain"] = plainRate;
  state.counters["ratio"] = plainRate > 0 ? overlayRate / plainRate : 0;
}
BENCHMARK(BM_AnnotatorFade)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace
