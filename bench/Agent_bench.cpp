// The desktop agent on a private 1920x1080 Xvfb: a full-frame capture by the
// agent's own code against a bare XShmGetImage of the same frame, the time
// from a 64x64 drawing on an idle desktop to the agent's "fbUpdate" and to
// the last byte of its update at a viewer of the server program on loopback
// TCP, each beside its floor (the DAMAGE event and an XShmGetImage of the
// rectangle; then its raw pixels across a loopback socket), the same for a
// change of the whole screen in three encodings beside the server with its
// plain pixel loops (the viewer on a CPU of its own, as if on another
// machine), and how often a started agent wakes up on an idle desktop.
// Every benchmark skips when Xvfb cannot be started.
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
#include <sched.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <cerrno>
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
  unsigned long draw(int x = kChangeX, int y = kChangeY, int w = kChangeSize, int h = kChangeSize) {
    colour_ = (colour_ + 0x010203) & 0xFFFFFF;
    XSetForeground(dpy_, gc_, colour_);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, x, y, unsigned(w), unsigned(h));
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
  explicit DamageGrab(const char* display, int x = kChangeX, int y = kChangeY, int w = kChangeSize,
                      int h = kChangeSize)
      : dpy_(XOpenDisplay(display)), x_(x), y_(y) {
    int error = 0;
    if (!dpy_ || !XDamageQueryExtension(dpy_, &damageEvent_, &error)) return;
    damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportRawRectangles);
    int screen = DefaultScreen(dpy_);
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), unsigned(DefaultDepth(dpy_, screen)),
                           ZPixmap, nullptr, &info_, unsigned(w), unsigned(h));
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
    XShmGetImage(dpy_, DefaultRootWindow(dpy_), img_, x_, y_, AllPlanes);
  }
  const char* pixels() const { return img_->data; }
  size_t bytes() const { return bytes_; }

 private:
  Display* dpy_;
  int x_, y_;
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

// The server program with its agent on the Xvfb (`env` added to its
// environment) and a viewer of it on loopback TCP in `pf`, shown the whole
// screen once the agent is there; error() says why not.
class ServedViewer {
 public:
  ServedViewer(Display* dpy, int encoding, const refviewer::PixelFormat& pf,
               const std::vector<std::string>& env = {}) {
    int port = bench::freePort();
    pid_ = bench::startServer(xserver().name(), port, env);
    int fd = -1;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         fd < 0 && std::chrono::steady_clock::now() < end;) {
      fd = bench::connectLoopback(port);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    try {
      if (fd < 0) throw plat::Exception("the server did not listen");
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      viewer_ = std::make_unique<refviewer::Viewer>(fd, true);
      viewer_->handshake(refviewer::ViewerOptions{});
      viewer_->setPixelFormat(pf);
      // The cursor as its own shape, not drawn into the picture.
      viewer_->setEncodings({encoding, refviewer::encoding::kDesktopSize,
                             refviewer::encoding::kCursorWithAlpha, refviewer::encoding::kCursor});
      // Past the stand-in picture shown until the agent is there.
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           viewer_->framebuffer().width() != DisplayWidth(dpy, DefaultScreen(dpy)) &&
           std::chrono::steady_clock::now() < end;) {
        viewer_->requestUpdate(false);
        viewer_->readUntilUpdateEnd();
      }
      viewer_->requestUpdate(false);
      viewer_->readUntilUpdateEnd();
    } catch (plat::Exception& e) {
      error_ = e.str();
    } catch (std::exception& e) {
      error_ = e.what();
    }
  }
  ~ServedViewer() {
    viewer_.reset();
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ServedViewer(const ServedViewer&) = delete;
  ServedViewer& operator=(const ServedViewer&) = delete;

  const std::string& error() const { return error_; }
  refviewer::Viewer& viewer() { return *viewer_; }
  pid_t pid() const { return pid_; }
  // Reads updates, asking for more, until every point shows the colour.
  void readUntilShown(unsigned long colour, const std::vector<std::pair<int, int>>& points) {
    for (;;) {
      viewer_->readUntilUpdateEnd();
      if (std::all_of(points.begin(), points.end(), [&](const std::pair<int, int>& p) {
            return (viewer_->framebuffer().at(p.first, p.second) & 0xFFFFFF) == colour;
          }))
        return;
      viewer_->requestUpdate(true);
    }
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<refviewer::Viewer> viewer_;
  std::string error_;
};

// A 64x64 drawing until the last byte of its update (Raw) at a viewer of the
// server program with its agent, on loopback TCP.
void BM_ViewerChangeToUpdate(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  ServedViewer served(dpy, refviewer::encoding::kRaw, refviewer::PixelFormat());
  if (!served.error().empty()) {
    state.SkipWithError(served.error().c_str());
    return;
  }
  std::vector<double> us;
  try {
    Drawing drawing(dpy);
    for (auto _ : state) {
      served.viewer().requestUpdate(true);
      std::this_thread::sleep_for(kIdleGap);
      auto t0 = std::chrono::steady_clock::now();
      unsigned long colour = drawing.draw();
      // Until the square's far corner shows the colour.
      served.readUntilShown(colour, {{kChangeX + kChangeSize - 1, kChangeY + kChangeSize - 1}});
      us.push_back(sinceUs(t0));
    }
  } catch (plat::Exception& e) {
    state.SkipWithError(e.str());
  } catch (std::exception& e) {
    state.SkipWithError(e.what());
  }
  reportPercentiles(state, us);
}
BENCHMARK(BM_ViewerChangeToUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// Two ends of a loopback TCP connection.
class LoopbackPair {
 public:
  LoopbackPair() {
    // A listener, a connection to it and the accepted end.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      out_ = bench::connectLoopback(ntohs(a.sin_port));
      in_ = accept(listener, nullptr, nullptr);
    }
    close(listener);
    int on = 1;
    if (out_ >= 0) setsockopt(out_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~LoopbackPair() {
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  bool ok() const { return out_ >= 0 && in_ >= 0; }
  // Writes the bytes at one end and reads them whole at the other, in turns
  // as the connection takes them: what fits its buffers is written at once.
  void carry(const char* p, size_t n) {
    got_.resize(n);
    size_t sent = 0, have = 0;
    while (have < n) {
      if (sent < n) {
        ssize_t k = send(out_, p + sent, n - sent, MSG_DONTWAIT);
        if (k > 0) sent += size_t(k);
        if (k < 0 && errno != EAGAIN) return;
      }
      // A full connection has bytes to read.
      ssize_t k = recv(in_, got_.data() + have, n - have, sent < n ? MSG_DONTWAIT : 0);
      if (k > 0) have += size_t(k);
      if (k == 0 || (k < 0 && errno != EAGAIN)) return;
    }
  }

 private:
  int out_ = -1, in_ = -1;
  std::vector<char> got_;
};

// The floor end to end: the agent's floor, then the rectangle's raw pixels
// written to a loopback TCP socket and read whole at its other end.
void BM_ViewerChangeFloor(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  LoopbackPair tcp;
  DamageGrab grab(xserver().name());
  if (!tcp.ok() || !grab.ok()) {
    state.SkipWithError("no loopback connection, DAMAGE or MIT-SHM");
    return;
  }
  timeFloor(state, dpy, grab, [&] { tcp.carry(grab.pixels(), grab.bytes()); });
}
BENCHMARK(BM_ViewerChangeFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// The sum over a process's threads of a number read from a file of each
// (/proc/PID/task/TID/<file>) by `parse` (0 where it finds none).
template <typename Parse>
long long sumOverThreads(pid_t pid, const char* file, Parse parse) {
  long long total = 0;
  char dir[64];
  snprintf(dir, sizeof dir, "/proc/%d/task", int(pid));
  DIR* d = opendir(dir);
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[sizeof dir + sizeof e->d_name + 16];
    snprintf(path, sizeof path, "%s/%s/%s", dir, e->d_name, file);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    total += parse(f);
    fclose(f);
  }
  closedir(d);
  return total;
}

// The CPU time a process has used, in nanoseconds.
long long cpuNs(pid_t pid) {
  return sumOverThreads(pid, "schedstat", [](FILE* f) {
    long long n = 0;
    return fscanf(f, "%lld", &n) == 1 ? n : 0;
  });
}

// The viewer stands for another machine: while one lives, the calling thread
// (the viewer) has a CPU of its own and the desktop's programs (Xvfb, and
// the servers started meanwhile, which inherit it) the others. Sharing CPUs,
// the kernel wakes a loopback reader on the CPU of the writer that woke it
// (a sync wake-up), so the viewer would mostly wait for the server to sleep
// instead of reading beside it. Nothing changes with fewer than three CPUs.
class ViewerCpu {
 public:
  explicit ViewerCpu(pid_t xserver) : xserver_(xserver) {
    if (sched_getaffinity(0, sizeof all_, &all_) != 0 || CPU_COUNT(&all_) < 3) return;
    desktop_ = all_;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--)
      if (CPU_ISSET(cpu, &all_)) {
        viewer_ = cpu;
        break;
      }
    CPU_CLR(viewer_, &desktop_);
    sched_setaffinity(xserver_, sizeof desktop_, &desktop_);
    sched_setaffinity(0, sizeof desktop_, &desktop_);
  }
  // Once the servers have started: the viewer moves to its own CPU.
  void pinViewer() {
    if (viewer_ < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(viewer_, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~ViewerCpu() {
    if (viewer_ < 0) return;
    sched_setaffinity(xserver_, sizeof all_, &all_);
    sched_setaffinity(0, sizeof all_, &all_);
  }
  ViewerCpu(const ViewerCpu&) = delete;
  ViewerCpu& operator=(const ViewerCpu&) = delete;

 private:
  pid_t xserver_;
  cpu_set_t all_{}, desktop_{};
  int viewer_ = -1;
};

// A drawing over the whole screen until the last byte of its update at a
// viewer in bgr888 (red and blue the other way round from the screen, as
// viewers usually ask), with arg 0's encoding (0 Raw, 1 ZRLE, 2 Hextile),
// beside its floor: the DAMAGE event, an XShmGetImage of the whole screen
// and its bytes across loopback TCP. Two servers take turns: one as built,
// one with the plain pixel loops their faster forms replaced
// (TVQ_BENCH_PLAIN_PIXELS=1). The three are alternated in one run, each
// drawing on an idle desktop; a server catches up, untimed, with the
// drawings of the others before its own. The viewer (and the floor's
// reader) has a CPU of its own, the desktop's programs the others.
// Counters: the p50 times, the floor's p50 over each server's (of_floor),
// and each server's CPU per drawing.
void BM_FullScreenChange(benchmark::State& state) {
  Display* dpy = displayOrSkip(state);
  if (!dpy) return;
  const int encodings[] = {refviewer::encoding::kRaw, refviewer::encoding::kZRLE,
                           refviewer::encoding::kHextile};
  const int encoding = encodings[state.range(0)];
  const int w = DisplayWidth(dpy, DefaultScreen(dpy)), h = DisplayHeight(dpy, DefaultScreen(dpy));
  refviewer::PixelFormat bgr;
  refviewer::PixelFormat::fromName("bgr888", &bgr);
  ViewerCpu cpus(xserver().pid());
  ServedViewer fast(dpy, encoding, bgr);
  ServedViewer plain(dpy, encoding, bgr, {"TVQ_BENCH_PLAIN_PIXELS=1"});
  LoopbackPair tcp;
  DamageGrab grab(xserver().name(), 0, 0, w, h);
  cpus.pinViewer();
  for (const ServedViewer* s : {&fast, &plain})
    if (!s->error().empty()) {
      state.SkipWithError(s->error().c_str());
      return;
    }
  if (!tcp.ok() || !grab.ok()) {
    state.SkipWithError("no loopback connection, DAMAGE or MIT-SHM");
    return;
  }
  Drawing drawing(dpy);
  // Corners and a point inside (away from the pointer at the centre): the
  // whole update has come once they all show it.
  const std::vector<std::pair<int, int>> points = {
      {0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 3, h / 3}};
  unsigned long colour = drawing.draw(0, 0, w, h);
  struct Served {
    ServedViewer* s;
    unsigned long shown = ~0ul;
    std::vector<double> us;
    double cpuNs = 0;
  } servers[2] = {{&fast, ~0ul, {}, 0}, {&plain, ~0ul, {}, 0}};
  std::vector<double> floorUs;
  auto viaServer = [&](Served& v) {
    if (v.shown != colour) {
      v.s->viewer().requestUpdate(true);
      v.s->readUntilShown(colour, points);
    }
    v.s->viewer().requestUpdate(true);
    std::this_thread::sleep_for(kIdleGap);
    const long long cpu0 = cpuNs(v.s->pid());
    auto t0 = std::chrono::steady_clock::now();
    colour = drawing.draw(0, 0, w, h);
    v.s->readUntilShown(colour, points);
    v.us.push_back(sinceUs(t0));
    v.shown = colour;
    // Until the server has gone back to waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    v.cpuNs += double(cpuNs(v.s->pid()) - cpu0);
  };
  auto viaFloor = [&] {
    std::this_thread::sleep_for(kIdleGap);
    grab.drain();
    auto t0 = std::chrono::steady_clock::now();
    colour = drawing.draw(0, 0, w, h);
    grab.waitAndGrab();
    tcp.carry(grab.pixels(), grab.bytes());
    floorUs.push_back(sinceUs(t0));
  };
  int turn = 0;
  try {
    for (auto _ : state) {
      for (int k = 0; k < 3; k++) {
        int path = (turn + k) % 3;
        if (path == 2)
          viaFloor();
        else
          viaServer(servers[path]);
      }
      turn++;
    }
  } catch (plat::Exception& e) {
    state.SkipWithError(e.str());
    return;
  } catch (std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double n = double(std::max<int64_t>(1, state.iterations()));
  const double floor = p50(floorUs);
  state.counters["floor_us"] = floor;
  state.counters["server_us"] = p50(servers[0].us);
  state.counters["plain_us"] = p50(servers[1].us);
  state.counters["of_floor"] = floor / p50(servers[0].us);
  state.counters["plain_of_floor"] = floor / p50(servers[1].us);
  state.counters["cpu_us"] = servers[0].cpuNs / n / 1e3;
  state.counters["plain_cpu_us"] = servers[1].cpuNs / n / 1e3;
}
BENCHMARK(BM_FullScreenChange)
    ->ArgName("raw0_zrle1_hextile2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

// Times the process has gone to sleep and been woken: the voluntary context
// switches of all its threads.
long long wakeups(pid_t pid) {
  return sumOverThreads(pid, "status", [](FILE* f) {
    char line[256];
    long long n = 0;
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) return n;
    return 0ll;
  });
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
