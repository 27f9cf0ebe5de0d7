// The RFB server with viewers on loopback TCP: latency from a desktop change
// reported to the server to the last byte of its update at the viewer, the
// server's CPU time per update as viewers are added, and what an idle
// desktop with viewers waiting costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/UpdateTracker.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "kqcore/libs/rfbsec/SSecTypeNone.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "kqcore/libs/svr/StillDesktop.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/Viewer.h"

namespace {

using Clock = std::chrono::steady_clock;

class Sessions : public kqauth::SSessionNoneFactory {
 public:
  std::unique_ptr<kqauth::SSession> create(const char* backend) override {
    return std::make_unique<kqauth::SSessionWithPerms>("", backend, kqauth::Permissions("skpcq"));
  }
};

// Runs jobs for the viewers on one thread while the caller turns the
// server's loop.
class ViewerThread {
 public:
  ViewerThread() : thread([this] { loop(); }) {}
  ~ViewerThread() {
    post(nullptr);
    thread.join();
  }
  // fn(): nullptr ends the thread. `done` is set when fn has run.
  void post(std::function<void()> fn, std::atomic<bool>* done = nullptr) {
    std::lock_guard<std::mutex> l(mutex);
    job = {std::move(fn), done, true};
    cv.notify_one();
  }

 private:
  struct Job {
    std::function<void()> fn;
    std::atomic<bool>* done = nullptr;
    bool set = false;
  };
  void loop() {
    for (;;) {
      Job j;
      {
        std::unique_lock<std::mutex> l(mutex);
        cv.wait(l, [&] { return job.set; });
        j = std::move(job);
        job = Job();
      }
      if (!j.fn) return;
      try {
        j.fn();
      } catch (...) {
        failed = true;
      }
      if (j.done) *j.done = true;
    }
  }

 public:
  std::atomic<bool> failed{false};

 private:
  std::mutex mutex;
  std::condition_variable cv;
  Job job;
  std::thread thread;
};

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A server with one desktop and n Raw viewers over loopback TCP.
class Bench {
 public:
  Bench(int w, int h, int n) : desktop(w, h), none(&registry, &sessions) {
    static const bool locInit = [] {
      loc::Localize::instance().init({});
      loc::Localize::localeParam().setParam("en", 10);
      return true;
    }();
    (void)locInit;
    registry.secTypes = {1};
    server =
        std::make_unique<svr::SServerRfb>("bench", &desktop, &registry, nullptr, nullptr, false);
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 64);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // One at a time: simultaneous attempts from one host would meet the
    // blacklist.
    for (int i = 0; i < n; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int s = ::accept(lfd, nullptr, nullptr);
      server->addClient(new io::TcpIo(s, true, false));
      auto v = std::make_unique<refviewer::Viewer>(c, true);
      v->setTimeoutMs(30000);
      run([&] {
        v->handshake({});
        v->setEncodings({refviewer::encoding::kRaw});
        v->requestUpdate(false);
        v->readUntilUpdateEnd();
      });
      viewers.push_back(std::move(v));
    }
    ::close(lfd);
  }
  ~Bench() {
    server.reset();
    for (int i = 0; i < 5; i++) mgr.processEvents(0);
    viewers.clear();
  }

  bool ok() const {
    return !worker.failed && server->countAuthenticatedClients() == int(viewers.size());
  }

  // fn on the viewer thread; the loop turns until it has run.
  void run(std::function<void()> fn) {
    std::atomic<bool> done{false};
    worker.post(std::move(fn), &done);
    while (!done) mgr.processEvents(1);
  }
  // Every viewer asks for the next change, and the server has read it.
  void requestAll() {
    run([this] {
      for (auto& v : viewers) v->requestUpdate(true);
    });
    while (!std::all_of(server->getClients().begin(), server->getClients().end(),
                        [](svr::SConn* c) { return c->wantsUpdates(); }))
      mgr.processEvents(1);
  }
  // Reports `r` changed; returns the seconds until the last viewer had the
  // whole update and the server thread's CPU seconds meanwhile.
  std::pair<double, double> update(const rfb::Rect& r) {
    std::atomic<bool> done{false};
    Clock::time_point end;
    worker.post(
        [&] {
          for (auto& v : viewers) v->readUntilUpdateEnd();
          end = Clock::now();
        },
        &done);
    rfb::UpdateInfo u;
    u.changed = rfb::Region(r);
    double cpu0 = threadCpuSeconds();
    Clock::time_point start = Clock::now();
    server->addUpdate(u);
    while (!done) mgr.processEvents(1);
    double cpu = threadCpuSeconds() - cpu0;
    return {std::chrono::duration<double>(end - start).count(), cpu};
  }

  io::FdSelectManager mgr;
  svr::StillDesktop desktop;
  Sessions sessions;
  rfbsec::SSecTypeFactoryMgr registry;
  rfbsec::SSecTypeNoneFactory none;
  std::unique_ptr<svr::SServerRfb> server;
  std::vector<std::unique_ptr<refviewer::Viewer>> viewers;
  ViewerThread worker;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Iteration i paints a w x h area walking over the frame, in a colour that
// differs from the one it had (else the frame comparison drops it).
rfb::Rect paintChange(rfb::ManagedPixelBuffer& pb, int w, int h, int i) {
  const rfb::Rect& fb = pb.getRect();
  int cols = std::max(1, fb.width() / w), rows = std::max(1, fb.height() / h);
  int x = (i % cols) * w, y = (i / cols % rows) * h;
  rfb::Rect r(x, y, std::min(x + w, fb.br.x), std::min(y + h, fb.br.y));
  pb.fillRect(r, (i / (cols * rows)) & 1 ? 0xFF0000 : 0x00FF00);
  return r;
}

// Latency of one change of args 0 x 1 pixels on a 1920 x 1080 desktop, one
// Raw viewer.
void BM_UpdateLatency(benchmark::State& state) {
  Bench b(1920, 1080, 1);
  if (!b.ok()) {
    state.SkipWithError("viewer did not connect");
    return;
  }
  int w = int(state.range(0)), h = int(state.range(1));
  std::vector<double> samples;
  int i = 0;
  for (auto _ : state) {
    rfb::Rect r = paintChange(b.desktop.pb, w, h, i++);
    b.requestAll();
    auto [seconds, cpu] = b.update(r);
    benchmark::DoNotOptimize(cpu);
    samples.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  if (b.worker.failed) state.SkipWithError("viewer failed");
  state.counters["p50_us"] = percentile(samples, 0.5) * 1e6;
  state.counters["p99_us"] = percentile(samples, 0.99) * 1e6;
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}
BENCHMARK(BM_UpdateLatency)->Args({64, 64})->Args({1920, 1080})->UseManualTime();

// Server CPU time for one 64 x 64 change sent to arg 0 viewers.
void BM_UpdateCpuPerViewers(benchmark::State& state) {
  int n = int(state.range(0));
  Bench b(1920, 1080, n);
  if (!b.ok()) {
    state.SkipWithError("viewers did not connect");
    return;
  }
  double cpuTotal = 0;
  int i = 0;
  for (auto _ : state) {
    rfb::Rect r = paintChange(b.desktop.pb, 64, 64, i++);
    b.requestAll();
    auto [seconds, cpu] = b.update(r);
    benchmark::DoNotOptimize(seconds);
    cpuTotal += cpu;
    state.SetIterationTime(cpu);
  }
  if (b.worker.failed) state.SkipWithError("viewer failed");
  double perUpdate = cpuTotal / double(std::max<int64_t>(1, state.iterations()));
  state.counters["server_cpu_us"] = perUpdate * 1e6;
  state.counters["server_cpu_us_per_viewer"] = perUpdate * 1e6 / n;
}
BENCHMARK(BM_UpdateCpuPerViewers)->Arg(1)->Arg(10)->Arg(50)->UseManualTime();

// Ten viewers wait for an update that never comes: over 2 s the loop may
// wake only for its own time-out (every 500 ms here), never for the server.
void BM_IdleDesktopWithViewers(benchmark::State& state) {
  Bench b(1920, 1080, 10);
  if (!b.ok()) {
    state.SkipWithError("viewers did not connect");
    return;
  }
  b.requestAll();
  int busyPasses = 0, passes = 0;
  double cpu = 0;
  for (auto _ : state) {
    double cpu0 = threadCpuSeconds();
    Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      Clock::time_point t = Clock::now();
      b.mgr.processEvents(500);
      passes++;
      if (Clock::now() - t < std::chrono::milliseconds(400)) busyPasses++;
    }
    cpu += threadCpuSeconds() - cpu0;
  }
  state.counters["passes"] = passes;
  state.counters["early_passes"] = busyPasses;
  state.counters["server_cpu_ms"] = cpu * 1e3;
  if (busyPasses > 1) state.SkipWithError("the idle server woke the loop");
}
BENCHMARK(BM_IdleDesktopWithViewers)->Iterations(1)->Unit(benchmark::kMillisecond);

// Arg 0 incremental 1 x 1 requests scattered over a 1920 x 1080 desktop
// where nothing changes, then one small full request that shows they have
// all been read: the loop's time per request must not grow with their number.
void BM_ScatteredRequests(benchmark::State& state) {
  Bench b(1920, 1080, 1);
  if (!b.ok()) {
    state.SkipWithError("viewer did not connect");
    return;
  }
  int n = int(state.range(0));
  refviewer::Viewer& v = *b.viewers[0];
  double total = 0;
  for (auto _ : state) {
    std::atomic<bool> sent{false};
    Clock::time_point start = Clock::now();
    b.worker.post(
        [&] {
          for (int i = 0; i < n; i++) {
            int x = int((int64_t(i) * 7919) % 1920), y = int((int64_t(i) * 104729) % 1080);
            v.requestUpdate(refviewer::Rect{x, y, 1, 1}, true);
          }
          v.requestUpdate(refviewer::Rect{0, 0, 1, 1}, false);
          v.readUntilUpdateEnd();
        },
        &sent);
    while (!sent) b.mgr.processEvents(1);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  if (b.worker.failed) state.SkipWithError("viewer failed");
  state.counters["us_per_request"] =
      total * 1e6 / (double(n) * double(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK(BM_ScatteredRequests)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
