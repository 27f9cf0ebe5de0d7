// Remote printing against file transfer through the same server: the time
// from `lp` of a big PDF to the viewer holding the whole job, less the same
// for a 1 KiB PDF (what CUPS costs whatever the size), against a viewer's
// file-transfer upload of the same file into the file-transfer window's
// folder. The size in MiB is the argument (20); the counter "ratio" is the
// printing time over the file-transfer time (the goal is at most 1.5).
//
// It runs a private cupsd whose "ktvq" backend is the built backend program,
// the server as a test account on a private Xvfb with its user interface
// (the file-transfer window), and reference viewer programs; it needs root
// and cupsd, and skips without them.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bench/ServerProcess.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/print/CupsServer_test.h"
#include "libs/print/DeviceUri.h"
#include "libs/qorSvr/RunProgram_test.h"
// Last: Xlib's macros (None, Cursor) would break the headers above.
// clang-format off
#include "kqcore/libs/xagent/XTestServer_test.h"
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;
using qorSvr::RunProgram;

void nap() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Until `done` holds (looked at every millisecond) or the time is up.
template <class Done>
bool within(int seconds, Done done) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; nap())
    if (done()) return true;
  return false;
}

std::string pdfOf(size_t size) {
  std::string head = "%PDF-1.4\n";
  std::string s(std::max(size, head.size()), '\0');
  std::mt19937_64 random(42);
  for (size_t i = 0; i < s.size(); i++) s[i] = char(random());
  s.replace(0, head.size(), head);
  return s;
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Everything that lives for the whole run; `why` says why it cannot.
class Rig {
 public:
  Rig() {
    if (geteuid() != 0) {
      why = "needs root: a test account and a private cupsd";
      return;
    }
    if (access(print::test::kCupsd, X_OK) != 0) {
      why = "no cupsd installed";
      return;
    }
#ifndef KTVQ_BACKEND_PATH
    why = "the backend program ktvq is not built";
#else
    if (!x.display()) {
      why = "Xvfb could not be started";
      return;
    }
    user = "kqpb" + std::to_string(getpid()) + "u";
    sysauth::test::removeStaleTestAccounts("kqpb");
    struct passwd* pw = sysauth::test::run("useradd -M -N -s /usr/sbin/nologin " + user)
                            ? getpwnam(user.c_str())
                            : nullptr;
    if (!pw) {
      why = "the test account could not be made";
      return;
    }
    uid = pw->pw_uid;
    for (const plat::FileTestDir* d : {&spool, &work}) chmod(d->path().c_str(), 0755);
    cups = std::make_unique<print::test::CupsServer>(print::test::CupsServer::Options{
        KTVQ_BACKEND_PATH, {{print::kPrintSpoolEnv, spool.path()}}});
    if (!cups->running()) {
      why = cups->why();
      return;
    }
    fetchDir = work / "fetched";
    jobsDir = work / "jobs";
    mkdir(fetchDir.c_str(), 0755);
    mkdir(jobsDir.c_str(), 0755);
    if (chown(fetchDir.c_str(), uid, uid) != 0 || !copy.ok() ||
        copy.write("ktvqagent", bench::readAll(KTVQAGENT_PATH), 0755).empty() ||
        copy.write("ktvqserverui", bench::readAll(KTVQSERVERUI_PATH), 0755).empty()) {
      why = "the server could not be set up";
      return;
    }
    port = bench::freePort();
    server.asUser = uid;
    server.env = {{"DISPLAY", x.name()}, {"CUPS_SERVER", cups->server()}};
    server.start(copy.path(),
                 {"-virtual", "RfbPort=" + std::to_string(port), "localhost=1", "Log=*:stderr:30",
                  "SecurityTypes=None", "_CupsBackendPath=" + cups->backendPath(),
                  "_PrintSpoolDir=" + spool.path(),
                  "_UiArgs=FetchDir=" + fetchDir + " FileTransferWindow=1"});
    if (!server.waitForStderr("agent connected") ||
        !server.waitForStderr("Server connected from")) {
      why = "the server or its file-transfer window did not start";
      return;
    }
    printer.start(REFVIEWER_PATH,
                  {"-printer", "Bench", "-printdir", jobsDir, "-timeout", "3600000", target()});
    if (!within(120, [&] { return !(queue = ktvqQueue()).empty(); })) {
      why = "the viewer's printer did not become a queue";
      return;
    }
#endif
  }
  ~Rig() {
    printer.signal(SIGTERM);
    printer.wait(60);
    server.signal(SIGTERM);
    server.wait(60);
    cups.reset();
    if (uid) sysauth::test::run("userdel -f " + user);
  }

  std::string target() const {
    return "127.0.0.1:" + std::to_string(port);
  }
  // The first queue that prints through the backend, or "".
  std::string ktvqQueue() const {
    std::string text = print::test::run(cups->tool("lpstat") + " -v");
    size_t uri = text.find(": ktvq:/");
    size_t name = text.rfind("device for ", uri);
    if (uri == std::string::npos || name == std::string::npos) return {};
    return text.substr(name + 11, uri - name - 11);
  }
  // The time from `lp` of `document` (readable by the account) to the
  // viewer's announcement of the next job; negative when it never came.
  double print(const std::string& document) {
    std::string line = "print job " + std::to_string(++jobs) + ":";
    RunProgram lp;
    lp.asUser = uid;
    auto start = Clock::now();
    lp.start("/usr/bin/lp", {"-h", cups->server(), "-d", queue, "-o", "raw", document});
    bool came = within(120, [&] { return printer.out().find(line) != std::string::npos; });
    std::chrono::duration<double> took = Clock::now() - start;
    lp.wait(60);
    std::filesystem::remove_all(jobsDir + "/" + std::to_string(jobs));
    return came ? took.count() : -1;
  }
  // The time from a viewer's start with the file to its last byte in the
  // window's folder; negative when it never got there.
  double upload(const std::string& file) {
    std::string into = fetchDir + "/" + std::filesystem::path(file).filename().string();
    off_t size = sizeOf(file);
    RunProgram sender;
    auto start = Clock::now();
    sender.start(REFVIEWER_PATH, {"-ftsend", file, "-timeout", "600000", target()});
    bool came = within(600, [&] { return sizeOf(into) == size; });
    std::chrono::duration<double> took = Clock::now() - start;
    sender.wait(120);
    unlink(into.c_str());
    return came ? took.count() : -1;
  }

  std::string why;
  xagent::test::XTestServer x{"640x480x24"};
  plat::FileTestDir spool, work;
  std::unique_ptr<print::test::CupsServer> cups;
  os::TestProgramCopy copy{KTVQSERVER_PATH, os::TestProgramCopy::rootTrustedBase()};
  std::string user, fetchDir, jobsDir, queue;
  uid_t uid = 0;
  int port = 0;
  int jobs = 0;
  RunProgram server, printer;
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_PrintAgainstFileTransfer(benchmark::State& state) {
  Rig& r = rig();
  if (!r.why.empty()) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  std::string big = r.work / "big.pdf", small = r.work / "small.pdf";
  {
    std::ofstream(big, std::ios::binary) << pdfOf(size_t(state.range(0)) << 20);
    std::ofstream(small, std::ios::binary) << pdfOf(1024);
  }
  chmod(big.c_str(), 0644);
  chmod(small.c_str(), 0644);
  double printSum = 0, ftSum = 0;
  for (auto _ : state) {
    double whole = r.print(big), fixed = r.print(small), ft = r.upload(big);
    if (whole < 0 || fixed < 0 || ft < 0) {
      state.SkipWithError("a job or the upload did not arrive");
      return;
    }
    double printing = std::max(whole - fixed, 0.0);
    state.SetIterationTime(printing);
    printSum += printing;
    ftSum += ft;
  }
  state.counters["print_s"] = benchmark::Counter(printSum, benchmark::Counter::kAvgIterations);
  state.counters["ft_s"] = benchmark::Counter(ftSum, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ftSum > 0 ? printSum / ftSum : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) << 20));
}
BENCHMARK(BM_PrintAgainstFileTransfer)
    ->Arg(20)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
