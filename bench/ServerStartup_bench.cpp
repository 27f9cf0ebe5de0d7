// The server program as a process on a private Xvfb: the time from exec to
// the RFB port accepting connections, and the time from SIGTERM to the
// process's exit with one viewer connected (it closes the viewer with its
// reason first). The programs run from a root-trusted copy, beside each
// other as they are installed. Skips when Xvfb cannot be started.
// clang-format off
#include <benchmark/benchmark.h>
// clang-format on
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/ServerProcess.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/Viewer.h"
// Last: Xlib's macros (None, Cursor) would break the headers above.
// clang-format off
#include "kqcore/libs/xagent/XTestServer_test.h"
// clang-format on

namespace {

using bench::connectLoopback;
using bench::freePort;
using bench::serverProgram;
using bench::startServer;
using Clock = std::chrono::steady_clock;

xagent::test::XTestServer& xserver() {
  static xagent::test::XTestServer x("1280x800x24");
  return x;
}

// One start, one viewer with a full picture, one SIGTERM; `phase` 0 gives
// the start-up time, 1 the shutdown time.
void BM_ServerStartAndStop(benchmark::State& state) {
  if (!xserver().display()) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  serverProgram();
  for (auto _ : state) {
    int port = freePort();
    auto started = Clock::now();
    pid_t pid = startServer(xserver().name(), port);
    int fd = -1;
    for (auto end = started + std::chrono::seconds(60); fd < 0 && Clock::now() < end;) {
      fd = connectLoopback(port);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto listening = Clock::now();
    if (fd < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      state.SkipWithError("the server did not listen");
      return;
    }
    try {
      refviewer::Viewer v(fd, true);
      v.handshake(refviewer::ViewerOptions{});
      v.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize});
      v.requestUpdate(false);
      v.readUntilUpdateEnd();
      auto stopping = Clock::now();
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      auto stopped = Clock::now();
      std::chrono::duration<double> took =
          state.range(0) == 0 ? listening - started : stopped - stopping;
      state.SetIterationTime(took.count());
    } catch (std::exception&) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      state.SkipWithError("viewer failed");
      return;
    } catch (plat::Exception& e) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      state.SkipWithError(e.str());
      return;
    }
  }
}
BENCHMARK(BM_ServerStartAndStop)
    ->ArgName("shutdown")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
