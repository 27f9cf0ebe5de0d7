// The desktop agent on a private 1920x1080 Xvfb: a full-frame capture by the
// agent's own code against a bare XShmGetImage of the same frame, the time
// from a small drawing to the agent's "fbUpdate", and how often a started
// agent wakes up on an idle desktop. Every benchmark skips when Xvfb cannot
// be started.
// clang-format off
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on
#include <dirent.h>
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  std::vector<double> us;
  unsigned long colour = 0;
  for (auto _ : state) {
    agent.send("fbUpdateRequest");
    XSetForeground(dpy, gc, colour += 0x010203);
    auto t0 = std::chrono::steady_clock::now();
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 500, 400, 64, 64);
    XFlush(dpy);
    if (!agent.nextUpdate()) {
      state.SkipWithError("the agent went away");
      break;
    }
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  XFreeGC(dpy, gc);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}
BENCHMARK(BM_AgentChangeToUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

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
