// The desktop agent on a private 1920x1080 Xvfb: a full-frame capture by the
// agent's own code against a bare XShmGetImage of the same frame, the time
// from a 64x64 drawing on an idle desktop to the agent's "fbUpdate" and to
// the last byte of its update at a viewer of the server program on loopback
// TCP, each beside its floor (the DAMAGE event and an XShmGetImage of the
// rectangle; then its raw pixels across a loopback socket), and how often a
// started agent wakes up on an idle desktop. Every benchmark skips when
// Xvfb cannot be started.
// clang-format off
#include <benchmark/benchmark.h>
// Before Xlib: its macros (None, Cursor) would break these.
#include "bench/ServerProcess.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/Viewer.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
// clang-format on
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/libs/xagent/XFrameBuffer.h"
#include "kqcore/libs/xagent/XTestServer_test.h"

namespace {

xagent::test::XTestServer& xserver() {
  // Destroyed at exit, which stops the Xvfb.
  static xagent::test::XTestServer x("1920x1080x24");
  return x;
}

Display* displayOrSkip(benchmark::State& state) {
  Display* dpy = xserver().display();
  if (!dpy) state.SkipWithError("Xvfb could not be started");
  return dpy;
}

void BM_AgentCaptureFullFrame(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  xagent::XFrameBuffer fb(dpy, true);
  if (!fb.usesShm()) state.SkipWithError("no MIT-SHM");
  for (auto _ : state) {
    fb.grabAll();
    benchmark::DoNotOptimize(fb.data()[0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * fb.width() * fb.height() * 4);
}
BENCHMARK(BM_AgentCaptureFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one XShmGetImage of the root window into a plain segment.
void BM_BareXShmGetImage(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  int screen = DefaultScreen(dpy);
  XShmSegmentInfo info{};
  XImage* img =
      XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, nullptr,
                      &info, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
  info.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  XShmAttach(dpy, &info);
  XSync(dpy, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes);
    benchmark::DoNotOptimize(img->data[0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * img->width * img->height * 4);
  XShmDetach(dpy, &info);
  XSync(dpy, False);
  shmdt(info.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
}
BENCHMARK(BM_BareXShmGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The agent program over a socket pair, as the server launches it.
class AgentChild : public io::MsgIpc::Callback, public io::MsgIpc::Reader {
 public:
  explicit AgentChild(const char* display) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display, 1);
      dup2(fds[1], 0);
      dup2(fds[1], 1);
      execl(KTVQAGENT_PATH, KTVQAGENT_PATH, "user", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    channel_.addReader("fbUpdate", this);
    channel_.ioAccept(new io::FdIo(fds[0], true, false));
  }
  ~AgentChild() override {
    channel_.close(false);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const char* name) { channel_.writeMsg(name).endMsg(true); }
  void setParam(const char* name, const char* value) {
    rdr::FramedOutStream& os = channel_.writeMsg("setParams");
    os.writeString8(name);
    os.writeString32(value);
    os.writeU32(10);
    os.endMsg(true);
  }
  pid_t pid() const { return pid_; }
  // Handles whatever the agent sends for that long.
  void idle(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (!closed_ && std::chrono::steady_clock::now() < end) mgr_.processEvents(200);
  }
  int updates() const { return updates_; }
  // Waits for the next "fbUpdate"; false when the agent went.
  bool nextUpdate() {
    int want = updates_ + 1;
    while (updates_ < want && !closed_) mgr_.processEvents(1000);
    return !closed_;
  }

 private:
  void ipcClosed(io::MsgIpc*) override { closed_ = true; }
  bool readMsg(const char*, rdr::InStream&, io::MsgIpc*) override {
    updates_++;
    return true;
  }

  io::FdSelectManager mgr_{true};
  io::MsgIpc channel_{this, "Agent"};
  pid_t pid_ = -1;
  int updates_ = 0;
  bool closed_ = false;
};

// The drawing every change benchmark times: a 64x64 square in a new colour.
constexpr int kChangeX = 500, kChangeY = 400, kChangeSize = 64;
// Longer than the agent's UpdatePeriod: each drawing comes to an idle
// desktop, as a key press after a pause does.
constexpr auto kIdleGap = std::chrono::milliseconds(30);

class Drawing {
 public:
  explicit Drawing(Display* dpy)
      : dpy_(dpy), gc_(XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr)) {}
  ~Drawing() { XFreeGC(dpy_, gc_); }
  // Draws, and gives the colour (0xRRGGBB on the 24-bit display).
  unsigned long draw() {
    colour_ = (colour_ + 0x010203) & 0xFFFFFF;
    XSetForeground(dpy_, gc_, colour_);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, kChangeX, kChangeY, kChangeSize,
                   kChangeSize);
    XFlush(dpy_);
    return colour_;
  }

 private:
  Display* dpy_;
  GC gc_;
  unsigned long colour_ = 0x102030;
};

double sinceUs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}

// A 64x64 drawing until its "fbUpdate"; p50 and p90 in microseconds.
void BM_AgentChangeToUpdate(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  AgentChild agent(xserver().name());
  agent.send("start");
  agent.send("fbUpdateRequest");
  if (!agent.nextUpdate()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  Drawing drawing(dpy);
  std::vector<double> us;
  for (auto _ : state) {
    agent.send("fbUpdateRequest");
    std::this_thread::sleep_for(kIdleGap);
    auto t0 = std::chrono::steady_clock::now();
    drawing.draw();
    if (!agent.nextUpdate()) {
      state.SkipWithError("the agent went away");
      break;
    }
    us.push_back(sinceUs(t0));
  }
  reportPercentiles(state, us);
}
BENCHMARK(BM_AgentChangeToUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// The floor of the agent's part: a connection of its own that hears the
// DAMAGE event of the drawing and reads the rectangle with one
// XShmGetImage.
class DamageGrab {
 public:
  explicit DamageGrab(const char* display) : dpy_(XOpenDisplay(display)) {
    int error = 0;
    if (!dpy_ || !XDamageQueryExtension(dpy_, &damageEvent_, &error)) return;
    damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportRawRectangles);
    int screen = DefaultScreen(dpy_);
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), unsigned(DefaultDepth(dpy_, screen)),
                           ZPixmap, nullptr, &info_, kChangeSize, kChangeSize);
    bytes_ = size_t(img_->bytes_per_line) * size_t(img_->height);
    info_.shmid = shmget(IPC_PRIVATE, bytes_, IPC_CREAT | 0600);
    info_.shmaddr = img_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    XShmAttach(dpy_, &info_);
    XSync(dpy_, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~DamageGrab() {
    if (img_) {
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
      shmdt(info_.shmaddr);
      img_->data = nullptr;
      XDestroyImage(img_);
    }
    if (damage_) XDamageDestroy(dpy_, damage_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  DamageGrab(const DamageGrab&) = delete;
  DamageGrab& operator=(const DamageGrab&) = delete;

  bool ok() const { return img_ != nullptr; }
  // Forgets the events of earlier drawings.
  void drain() {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
  }
  void waitAndGrab() {
    for (bool damaged = false; !damaged;) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      damaged = ev.type == damageEvent_ + XDamageNotify;
    }
    XShmGetImage(dpy_, DefaultRootWindow(dpy_), img_, kChangeX, kChangeY, AllPlanes);
  }
  const char* pixels() const { return img_->data; }
  size_t bytes() const { return bytes_; }

 private:
  Display* dpy_;
  int damageEvent_ = 0;
  Damage damage_ = 0;
  XShmSegmentInfo info_{};
  XImage* img_ = nullptr;
  size_t bytes_ = 0;
};

// Times a drawing to its DAMAGE event and grab, then `then()`.
template <typename Then>
void timeFloor(benchmark::State& state, Display* dpy, DamageGrab& grab, Then then) {
  Drawing drawing(dpy);
  std::vector<double> us;
  for (auto _ : state) {
    std::this_thread::sleep_for(kIdleGap);
    grab.drain();
    auto t0 = std::chrono::steady_clock::now();
    drawing.draw();
    grab.waitAndGrab();
    then();
    us.push_back(sinceUs(t0));
  }
  reportPercentiles(state, us);
}

void BM_AgentChangeFloor(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  DamageGrab grab(xserver().name());
  if (!grab.ok()) {
    state.SkipWithError("no DAMAGE or MIT-SHM");
    return;
  }
  timeFloor(state, dpy, grab, [&] { benchmark::DoNotOptimize(grab.pixels()[0]); });
}
BENCHMARK(BM_AgentChangeFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// A 64x64 drawing until the last byte of its update (Raw) at a viewer of the
// server program with its agent, on loopback TCP.
void BM_ViewerChangeToUpdate(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  int port = bench::freePort();
  pid_t pid = bench::startServer(xserver().name(), port);
  int fd = -1;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       fd < 0 && std::chrono::steady_clock::now() < end;) {
    fd = bench::connectLoopback(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<double> us;
  try {
    if (fd < 0) throw plat::Exception("the server did not listen");
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    refviewer::Viewer v(fd, true);
    v.handshake(refviewer::ViewerOptions{});
    // The cursor as its own shape, not drawn into the picture.
    v.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize,
                    refviewer::encoding::kCursorWithAlpha, refviewer::encoding::kCursor});
    // Past the stand-in picture shown until the agent is there.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         v.framebuffer().width() != DisplayWidth(dpy, DefaultScreen(dpy)) &&
         std::chrono::steady_clock::now() < end;) {
      v.requestUpdate(false);
      v.readUntilUpdateEnd();
    }
    v.requestUpdate(false);
    v.readUntilUpdateEnd();
    Drawing drawing(dpy);
    for (auto _ : state) {
      v.requestUpdate(true);
      std::this_thread::sleep_for(kIdleGap);
      auto t0 = std::chrono::steady_clock::now();
      unsigned long colour = drawing.draw();
      // Until the square's far corner shows the colour.
      for (;;) {
        v.readUntilUpdateEnd();
        if ((v.framebuffer().at(kChangeX + kChangeSize - 1, kChangeY + kChangeSize - 1) &
             0xFFFFFF) == colour)
          break;
        v.requestUpdate(true);
      }
      us.push_back(sinceUs(t0));
    }
  } catch (plat::Exception& e) {
    state.SkipWithError(e.str());
  } catch (std::exception& e) {
    state.SkipWithError(e.what());
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  reportPercentiles(state, us);
}
BENCHMARK(BM_ViewerChangeToUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// The floor end to end: the agent's floor, then the rectangle's raw pixels
// written to a loopback TCP socket and read whole at its other end.
void BM_ViewerChangeFloor(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  // A listener, a connection to it and the accepted end.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int out = -1, in = -1;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    out = bench::connectLoopback(ntohs(a.sin_port));
    in = accept(listener, nullptr, nullptr);
  }
  close(listener);
  DamageGrab grab(xserver().name());
  if (out < 0 || in < 0 || !grab.ok()) {
    state.SkipWithError("no loopback connection, DAMAGE or MIT-SHM");
  } else {
    int on = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> got(grab.bytes());
    timeFloor(state, dpy, grab, [&] {
      for (size_t sent = 0; sent < grab.bytes();) {
        ssize_t n = write(out, grab.pixels() + sent, grab.bytes() - sent);
        if (n <= 0) break;
        sent += size_t(n);
      }
      for (size_t have = 0; have < got.size();) {
        ssize_t n = read(in, got.data() + have, got.size() - have);
        if (n <= 0) break;
        have += size_t(n);
      }
    });
  }
  if (out >= 0) close(out);
  if (in >= 0) close(in);
}
BENCHMARK(BM_ViewerChangeFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// Times the process has gone to sleep and been woken: the voluntary context
// switches of all its threads.
long long wakeups(pid_t pid) {
  long long total = 0;
  char dir[64];
  snprintf(dir, sizeof dir, "/proc/%d/task", int(pid));
  DIR* d = opendir(dir);
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[sizeof dir + sizeof e->d_name + 16];
    snprintf(path, sizeof path, "%s/%s/status", dir, e->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    char line[256];
    long long n;
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) total += n;
    fclose(f);
  }
  closedir(d);
  return total;
}

// A started agent with an update request pending on a desktop where nothing
// changes, for 10 s: the wake-ups of the agent process. Arg 0 tracks changes
// with DAMAGE (the X connection is the only thing that can wake it), arg 1
// polls (the baseline: a wake-up per PollInterval).
void BM_AgentIdleWakeups(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  AgentChild agent(xserver().name());
  agent.setParam("CaptureMethod", state.range(0) ? "1" : "0");
  agent.send("start");
  agent.send("fbUpdateRequest");
  if (!agent.nextUpdate()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  // What the start itself causes (cursor, first reads) settles first.
  agent.send("fbUpdateRequest");
  agent.idle(std::chrono::seconds(1));
  long long count = 0;
  int updates = agent.updates();
  for (auto _ : state) {
    long long before = wakeups(agent.pid());
    agent.idle(std::chrono::seconds(10));
    count = wakeups(agent.pid()) - before;
  }
  state.counters["wakeups_10s"] = double(count);
  state.counters["updates_10s"] = double(agent.updates() - updates);
}
BENCHMARK(BM_AgentIdleWakeups)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
