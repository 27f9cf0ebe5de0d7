// File transfer through the real programs: the reference viewer over 5.0
// with AES-128-GCM records (RA4_128), the server on a private Xvfb and its
// user interface's file-transfer window, which writes what it receives to
// disk and reads what it sends from there. Each way is timed against a copy
// of the same bytes through two loopback hops of the benchmark's own: the
// same record protection on the viewer's hop (mbed TLS AES-128-GCM, 8192
// bytes a record), a plain hop to the window's end, the same disk. The size
// is 1024 MiB unless FT_BENCH_MIB sets another; FT_BENCH_RING sets the
// server's FileTransferBufferSize (the relay ring, 262144) to show what it
// bounds. Counters:
// MB/s of both, "ratio" (the programs' throughput over the copy's; the goal
// is at least 0.5), CPU seconds per GiB of each program and of each end of
// the copy (the server's and the window's goal: at most twice the copy's
// relay and window end), and the one-minute load average.
//
// BM_IdleWindowWakeups counts the voluntary context switches of the idle
// window program (every thread) over 20 s; the goal is at most 1 a second.
//
// It starts Xvfb, the server and the viewers as processes, drives the
// window's "Send files..." with xdotool, and skips when any is missing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/FtBenchSize.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/TwoUsers_test.h"
#include "libs/qorSvr/Xdotool_test.h"
#include "tools/v5client/RecordStreams.h"

namespace {

using qorSvr::RunProgram;
using Clock = std::chrono::steady_clock;

constexpr const char* kWindowTitle = "Korvane Lumaris - File Transfer";
constexpr const char* kChooserTitle = "Korvane Lumaris - Send files";
constexpr int kRecordBytes = 8192;
constexpr int kTagBytes = 16;
constexpr double kGiB = 1024.0 * 1024 * 1024;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU seconds (user and system, every thread) of a live process.
double processCpu(pid_t pid) {
  std::string stat = qorSvr::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15 (utime, stime), counted from the state field (3).
  const char* p = stat.c_str() + close + 2;
  for (int field = 3; field < 14 && *p; p++)
    if (*p == ' ') field++;
  if (std::sscanf(p, "%lu %lu", &utime, &stime) != 2) return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the reaped children so far.
double childrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double load1() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

// Voluntary context switches summed over every thread of the process.
long long voluntarySwitches(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  long long sum = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::string status = qorSvr::readFile(dir + "/" + e->d_name + "/status");
    size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at != std::string::npos) sum += std::atoll(status.c_str() + at + 25);
  }
  if (d) closedir(d);
  return sum;
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Until `done` holds (looked at every 2 ms) or the time is up.
template <class Done>
bool within(int secs, Done done) {
  for (auto end = Clock::now() + std::chrono::seconds(secs); Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool writeRandomFile(const std::string& path, size_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::mt19937_64 random(42);
  std::vector<uint64_t> chunk(1 << 17);
  bool ok = true;
  for (size_t left = bytes; left && ok;) {
    for (uint64_t& v : chunk) v = random();
    size_t n = std::min(left, chunk.size() * sizeof(uint64_t));
    ok = write(fd, chunk.data(), n) == ssize_t(n);
    left -= n;
  }
  return close(fd) == 0 && ok;
}

// The copy of the baseline.

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool tcpPair(int fds[2]) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  fds[0] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  fds[1] = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (fds[1] < 0 && fds[0] >= 0) close(fds[0]);
  return fds[1] >= 0;
}

// One end of a hop: plain, or sealed in records of kRecordBytes.
class HopOut {
 public:
  HopOut(int fd, v5client::RecordKey* key) : fd_(fd), key_(key) {}
  bool send(const uint8_t* p, size_t n) {
    if (!key_) return writeAll(fd_, p, n);
    while (n) {
      size_t len = std::min<size_t>(n, kRecordBytes);
      size_t at = out_.size();
      out_.resize(at + 2 + len + kTagBytes);
      out_[at] = uint8_t(len >> 8);
      out_[at + 1] = uint8_t(len);
      std::memcpy(&out_[at + 2], p, len);
      key_->seal(&out_[at + 2], int(len), &out_[at + 2 + len]);
      p += len;
      n -= len;
      if (out_.size() >= 65536 && !flush()) return false;
    }
    return true;
  }
  bool flush() {
    bool ok = writeAll(fd_, out_.data(), out_.size());
    out_.clear();
    return ok;
  }

 private:
  int fd_;
  v5client::RecordKey* key_;
  std::vector<uint8_t> out_;
};

// Every plaintext piece of the hop to `take` until the peer closes; false on
// a bad record or a failed take.
template <class Take>
bool drainHop(int fd, v5client::RecordKey* key, Take take) {
  std::vector<uint8_t> buf(1 << 17);
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 && have == 0;
    have += size_t(n);
    if (!key) {
      if (!take(buf.data(), have)) return false;
      have = 0;
      continue;
    }
    size_t at = 0;
    while (have - at >= 2) {
      size_t len = size_t(buf[at]) << 8 | buf[at + 1];
      if (have - at < 2 + len + kTagBytes) break;
      if (!key->open(&buf[at + 2], int(len), &buf[at + 2 + len]) || !take(&buf[at + 2], len))
        return false;
      at += 2 + len + kTagBytes;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

struct CopyResult {
  bool ok = false;
  double viewerCpu = 0, relayCpu = 0, windowCpu = 0;
};

// `from` to `to` over source -> relay -> sink; the hop next to the viewer is
// protected (the first when the viewer sends, else the second).
CopyResult copyThroughTwoHops(const std::string& from, const std::string& to, bool viewerSends) {
  CopyResult r;
  int hop1[2], hop2[2];
  if (!tcpPair(hop1)) return r;
  if (!tcpPair(hop2)) {
    close(hop1[0]);
    close(hop1[1]);
    return r;
  }
  unsigned char key[16], nonce[12];
  std::mt19937 random(7);
  for (unsigned char& b : key) b = uint8_t(random());
  for (unsigned char& b : nonce) b = uint8_t(random());
  v5client::RecordKey sealKey, openKey;
  sealKey.setAesGcm(key, 16, nonce);
  openKey.setAesGcm(key, 16, nonce);
  v5client::RecordKey* k1Out = viewerSends ? &sealKey : nullptr;
  v5client::RecordKey* k1In = viewerSends ? &openKey : nullptr;
  v5client::RecordKey* k2Out = viewerSends ? nullptr : &sealKey;
  v5client::RecordKey* k2In = viewerSends ? nullptr : &openKey;
  bool sourceOk = false, relayOk = false, sinkOk = false;
  double sourceCpu = 0, relayCpu = 0, sinkCpu = 0;
  std::thread source([&] {
    int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    HopOut out(hop1[0], k1Out);
    std::vector<uint8_t> buf(1 << 16);
    bool ok = fd >= 0;
    for (ssize_t n; ok && (n = read(fd, buf.data(), buf.size())) > 0;)
      ok = out.send(buf.data(), size_t(n));
    sourceOk = ok && out.flush();
    if (fd >= 0) close(fd);
    shutdown(hop1[0], SHUT_WR);
    sourceCpu = threadCpu();
  });
  std::thread relay([&] {
    HopOut out(hop2[0], k2Out);
    relayOk = drainHop(hop1[1], k1In, [&](const uint8_t* p, size_t n) { return out.send(p, n); }) &&
              out.flush();
    shutdown(hop2[0], SHUT_WR);
    relayCpu = threadCpu();
  });
  std::thread sink([&] {
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    sinkOk = fd >= 0 && drainHop(hop2[1], k2In,
                                 [&](const uint8_t* p, size_t n) { return writeAll(fd, p, n); });
    if (fd >= 0) sinkOk = close(fd) == 0 && sinkOk;
    sinkCpu = threadCpu();
  });
  source.join();
  relay.join();
  sink.join();
  for (int fd : {hop1[0], hop1[1], hop2[0], hop2[1]}) close(fd);
  r.ok = sourceOk && relayOk && sinkOk;
  r.viewerCpu = viewerSends ? sourceCpu : sinkCpu;
  r.windowCpu = viewerSends ? sinkCpu : sourceCpu;
  r.relayCpu = relayCpu;
  return r;
}

// The programs.

class Rig {
 public:
  Rig() {
    if (x.name().empty()) {
      why = "Xvfb could not be started";
      return;
    }
    if (access("/usr/bin/xdotool", X_OK) != 0) {
      why = "no xdotool";
      return;
    }
    bytes = size_t(ftBenchMiB(1024)) << 20;
    fetch = files.dir() + "/fetched";
    src = files.dir() + "/src";
    for (const std::string& d : {fetch, src, files.dir() + "/viewer", files.dir() + "/copy"})
      mkdir(d.c_str(), 0755);
    if (!writeRandomFile(src + "/big.bin", bytes)) {
      why = "the file could not be written";
      return;
    }
    std::vector<std::string> security = config.args();
    security.push_back("_UiArgs=FetchDir=" + fetch + " FileTransferWindow=1");
    if (const char* ring = std::getenv("FT_BENCH_RING"))
      security.push_back(std::string("FileTransferBufferSize=") + ring);
    server = std::make_unique<qorSvr::Server>(x, std::vector<std::string>{}, qorSvr::freePort(),
                                              security);
    if (!server->run.waitForStderr("agent connected") ||
        !server->run.waitForStderr("Server connected from")) {
      why = "the server or its file-transfer window did not start";
      return;
    }
    const std::string& program = qorSvr::serverProgram();
    ui = qorSvr::findProgram(program.substr(0, program.rfind('/')) + "/ktvqserverui",
                             server->run.pid());
    if (ui <= 0) why = "no ktvqserverui";
  }
  ~Rig() {
    if (server) server->terminate();
  }

  // Logins of the standard user so far.
  size_t logins() const { return count(server->run.err(), "(d permissions)"); }

  qorSvr::Xvfb x;
  qorSvr::TwoUsers config;
  RunProgram files;
  std::unique_ptr<qorSvr::Server> server;
  std::string why, fetch, src;
  size_t bytes = 0;
  pid_t ui = -1;
  int received = 0;
  bool sendFocused = false;
};

Rig& rig() {
  static Rig r;
  return r;
}

struct RunResult {
  std::string error;
  Clock::duration took{};
  double viewerCpu = 0, serverCpu = 0, windowCpu = 0;
};

// Before and after of the two live programs.
struct LiveCpu {
  explicit LiveCpu(Rig& r)
      : rig(r), server(processCpu(r.server->run.pid())), ui(processCpu(r.ui)) {}
  void into(RunResult& res) const {
    res.serverCpu = processCpu(rig.server->run.pid()) - server;
    res.windowCpu = processCpu(rig.ui) - ui;
  }
  Rig& rig;
  double server, ui;
};

// The viewer offers the file; timed from its share to the window's log of
// the file received.
RunResult viewerToWindow(Rig& r) {
  RunResult res;
  std::string name = "big.bin", into = r.fetch + "/" + name;
  unlink(into.c_str());
  double children = childrenCpu();
  LiveCpu live(r);
  RunProgram viewer;
  qorSvr::TwoUsers::startViewer(viewer, r.server->port(), true, {"-ftsend", r.src + "/" + name});
  Clock::time_point t0{};
  if (!within(120, [&] { return viewer.out().find("Sharing ") != std::string::npos; })) {
    res.error = "the viewer did not share: " + viewer.out() + viewer.err();
    return res;
  }
  t0 = Clock::now();
  std::string line = name + " received";
  int expected = ++r.received;
  bool came = within(3600, [&] {
    return int(count(r.server->run.err(), line)) >= expected && sizeOf(into) == off_t(r.bytes);
  });
  res.took = Clock::now() - t0;
  live.into(res);
  int rc = viewer.wait(600);
  res.viewerCpu = childrenCpu() - children;
  if (!came)
    res.error = "the window did not log the file received (" + std::to_string(sizeOf(into)) +
                " bytes on disk, viewer " + std::to_string(rc) + ")";
  unlink(into.c_str());
  return res;
}

// The window's "Send files..." offers the file to a viewer that fetches it;
// timed from the viewer's sight of the share to its last byte on disk.
RunResult windowToViewer(Rig& r) {
  RunResult res;
  std::string dir = r.files.dir() + "/viewer", file = r.src + "/big.bin";
  std::string into = dir + "/big.bin";
  unlink(into.c_str());
  size_t before = r.logins();
  double children = childrenCpu();
  RunProgram viewer;
  qorSvr::TwoUsers::startViewer(viewer, r.server->port(), true, {"-ftfetch", dir});
  if (!within(120, [&] { return r.logins() > before; })) {
    res.error = "the viewer did not log in: " + viewer.out() + viewer.err();
    return res;
  }
  const std::string& display = r.x.name();
  std::string window = qorSvr::findVisibleWindow(display, kWindowTitle);
  if (window.empty()) {
    res.error = "no file-transfer window";
    return res;
  }
  // The viewer choice, then "Send files..."; the button keeps the focus
  // after its chooser has closed.
  if (r.sendFocused)
    qorSvr::typeInto(display, window, {"key", "space"});
  else
    qorSvr::typeInto(display, window, {"key", "Tab", "Tab", "space"});
  r.sendFocused = true;
  std::string chooser = qorSvr::findVisibleWindow(display, kChooserTitle);
  if (chooser.empty()) {
    res.error = "no chooser";
    return res;
  }
  bool taken = false;
  for (int tries = 0; tries < 10 && !taken; tries++) {
    qorSvr::typeInto(display, chooser, {"key", "ctrl+l", "ctrl+a"});
    qorSvr::typeInto(display, chooser, {"type", "--delay", "20", file});
    qorSvr::typeInto(display, chooser, {"key", "Return"});
    taken = qorSvr::visibleWindowGone(display, kChooserTitle, 5);
  }
  if (!taken) {
    res.error = "the chooser did not take the path";
    return res;
  }
  // The xdotool runs are reaped by now; the viewer is not.
  double tools = childrenCpu() - children;
  if (!within(120, [&] { return viewer.out().find("Advertised ") != std::string::npos; })) {
    res.error = "no share reached the viewer: " + viewer.out();
    return res;
  }
  Clock::time_point t0 = Clock::now();
  LiveCpu live(r);
  std::string line = "Fetched big.bin " + std::to_string(r.bytes);
  bool came = within(3600, [&] { return viewer.out().find(line) != std::string::npos; });
  res.took = Clock::now() - t0;
  live.into(res);
  int rc = viewer.wait(600);
  res.viewerCpu = childrenCpu() - children - tools;
  if (!came || rc != 0)
    res.error = "the viewer did not fetch the file (" + std::to_string(rc) + "): " + viewer.out();
  unlink(into.c_str());
  return res;
}

struct Totals {
  double realS = 0, copyS = 0;
  double viewer = 0, server = 0, window = 0;
  double copyViewer = 0, copyRelay = 0, copyWindow = 0;
};

void report(benchmark::State& state, const Totals& t, size_t bytes, double load) {
  double total = double(state.iterations()) * double(bytes);
  double gib = total / kGiB;
  state.counters["MBps"] = total / t.realS / 1e6;
  state.counters["copy_MBps"] = total / t.copyS / 1e6;
  state.counters["ratio"] = t.copyS / t.realS;
  state.counters["viewer_cpu_s_GiB"] = t.viewer / gib;
  state.counters["server_cpu_s_GiB"] = t.server / gib;
  state.counters["window_cpu_s_GiB"] = t.window / gib;
  state.counters["copy_viewer_cpu_s_GiB"] = t.copyViewer / gib;
  state.counters["copy_relay_cpu_s_GiB"] = t.copyRelay / gib;
  state.counters["copy_window_cpu_s_GiB"] = t.copyWindow / gib;
  state.counters["load1"] = load;
  state.SetBytesProcessed(int64_t(total));
}

void transfer(benchmark::State& state, bool viewerSends) {
  Rig& r = rig();
  if (!r.why.empty()) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  Totals t;
  double load = load1();
  std::string copyTo = r.files.dir() + "/copy/big.bin";
  bool copyFirst = false;
  for (auto _ : state) {
    auto copy = [&] {
      unlink(copyTo.c_str());
      Clock::time_point t0 = Clock::now();
      CopyResult c = copyThroughTwoHops(r.src + "/big.bin", copyTo, viewerSends);
      Clock::duration took = Clock::now() - t0;
      unlink(copyTo.c_str());
      t.copyS += seconds(took);
      t.copyViewer += c.viewerCpu;
      t.copyRelay += c.relayCpu;
      t.copyWindow += c.windowCpu;
      return c.ok;
    };
    if (copyFirst && !copy()) {
      state.SkipWithError("the copy failed");
      return;
    }
    RunResult res = viewerSends ? viewerToWindow(r) : windowToViewer(r);
    if (!res.error.empty()) {
      static std::string message;
      message = res.error;
      state.SkipWithError(message.c_str());
      return;
    }
    t.realS += seconds(res.took);
    t.viewer += res.viewerCpu;
    t.server += res.serverCpu;
    t.window += res.windowCpu;
    if (!copyFirst && !copy()) {
      state.SkipWithError("the copy failed");
      return;
    }
    state.SetIterationTime(seconds(res.took));
    copyFirst = !copyFirst;
  }
  report(state, t, r.bytes, std::max(load, load1()));
}

void BM_IdleWindowWakeups(benchmark::State& state) {
  Rig& r = rig();
  if (!r.why.empty()) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  // Whatever the start drew is over by then.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long long switches = 0;
  double secs = 0;
  for (auto _ : state) {
    long long before = voluntarySwitches(r.ui);
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    secs += seconds(Clock::now() - t0);
    switches += voluntarySwitches(r.ui) - before;
    state.SetIterationTime(20);
  }
  state.counters["wakeups_per_s"] = double(switches) / secs;
  state.counters["load1"] = load1();
}
BENCHMARK(BM_IdleWindowWakeups)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ViewerToWindow(benchmark::State& state) {
  transfer(state, true);
}
BENCHMARK(BM_ViewerToWindow)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WindowToViewer(benchmark::State& state) {
  transfer(state, false);
}
BENCHMARK(BM_WindowToViewer)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
