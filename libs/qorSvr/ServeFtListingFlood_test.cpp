// Viewers that answer the server's listing request with a flood of listing
// messages, through the server program on a private Xvfb: the server's
// memory stays within a fixed bound above what it used before, for one such
// viewer and for several at once, the shares fail and are released back to
// the viewers, and another viewer gets its first picture while the flood
// goes on. Every process is stopped by its pid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"

namespace qorSvr {
namespace {

// Far more than the listing caps let the server hold, far less than the
// flood brings.
constexpr long kBoundKiB = 160L * 1024;

// A viewer that floods its listing until told to stop.
struct Flooder {
  explicit Flooder(int port) : file(run.dir() + "/shared.txt"), stopFile(run.dir() + "/stop") {
    std::ofstream(file) << "shared\n";
    run.start(REFVIEWER_PATH, {"-timeout", "600000", "-ftsend", file, "-ftflood", "10000000",
                               "-ftfloodstop", stopFile, "127.0.0.1:" + std::to_string(port)});
  }
  void stop() { std::ofstream(stopFile) << "stop\n"; }
  // Sent that many listing messages (a multiple of 10000), far more than
  // any cap takes.
  bool flooded(int messages) {
    return run.out().find("Flooded " + std::to_string(messages)) != std::string::npos;
  }

  RunProgram run;
  const std::string file, stopFile;
};

// The server program for flooding, its memory peak in KiB above its start.
struct FloodedServer {
  explicit FloodedServer(Xvfb& x)
      : server(x, {"StartUI=0"}, freePort(), {"SecurityTypes=None"}, {},
               {{"ASAN_OPTIONS", asanOptions()}}) {}
  // Freed memory goes back for reuse rather than into a large quarantine.
  static std::string asanOptions() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string(asan && *asan ? std::string(asan) + ":" : "") +
           "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  }
  // Its memory now is the start; false when it cannot be read.
  bool started() { return (baseline = statusKiB(server.run.pid(), "VmRSS")) > 0; }
  long peak() { return statusKiB(server.run.pid(), "VmHWM") - baseline; }
  // Until every flooder has sent `messages`, within the bound all along;
  // the flood stops when either fails.
  void floodWithinTheBound(std::vector<std::unique_ptr<Flooder>>& flooders, int messages) {
    bool flooded = false, bounded = true;
    const pid_t pid = server.run.pid();
    for (auto end = Clock::now() + std::chrono::seconds(300); Clock::now() < end && !flooded;
         sleepMs(20)) {
      bounded = peak() < kBoundKiB;
      if (!bounded || processEnded(pid)) break;
      flooded = std::all_of(flooders.begin(), flooders.end(),
                            [&](auto& f) { return f->run.pid() > 0 && f->flooded(messages); });
    }
    std::fprintf(stderr, "Peak %ld KiB above the start with %zu flooding viewers\n", peak(),
                 flooders.size());
    if (!flooded || !bounded)
      for (auto& f : flooders) f->stop();
    ASSERT_TRUE(bounded) << peak() << " KiB more";
    ASSERT_TRUE(flooded) << server.run.err();
  }

  Server server;
  long baseline = -1;
};

// A private desktop, the server on it, and a first viewer served before any
// flood; its memory now is the baseline.
class ServeFtListingFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    flooded = std::make_unique<FloodedServer>(x);
    first = server().viewer();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(flooded->started());
  }
  Server& server() { return flooded->server; }

  Xvfb x;
  std::unique_ptr<FloodedServer> flooded;
  std::unique_ptr<refviewer::Viewer> first;
};

// Several viewers flooding at once: together their listings stay within
// the server-wide bound, each share fails and is released, and a viewer
// that comes meanwhile is served.
TEST_F(ServeFtListingFloodTest, SeveralFloodedListingsStayWithinTheServerWideBound) {
  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int i = 0; i < 3; i++) flooders.push_back(std::make_unique<Flooder>(server().port()));
  flooded->floodWithinTheBound(flooders, 10000);
  if (HasFatalFailure()) return;

  std::unique_ptr<refviewer::Viewer> honest = server().viewer();
  EXPECT_NE(honest, nullptr);
  for (auto& f : flooders) f->stop();
  for (auto& f : flooders) {
    EXPECT_EQ(f->run.wait(300), 0) << f->run.out() << f->run.err();
    EXPECT_NE(f->run.out().find("Released 1"), std::string::npos) << f->run.out();
  }
  EXPECT_LT(flooded->peak(), kBoundKiB);
  EXPECT_EQ(server().terminate(), 0) << server().run.err();
}

TEST_F(ServeFtListingFloodTest, FloodedListingStaysBoundedAndOthersAreServed) {
  std::vector<std::unique_ptr<Flooder>> flooders;
  flooders.push_back(std::make_unique<Flooder>(server().port()));
  Flooder& flooder = *flooders[0];
  flooded->floodWithinTheBound(flooders, 20000);
  if (HasFatalFailure()) return;

  // Connected, logged in and shown the desktop while the flood goes on:
  // it ends only once the file below appears.
  std::unique_ptr<refviewer::Viewer> honest = server().viewer();
  EXPECT_NE(honest, nullptr);
  EXPECT_EQ(flooder.run.out().find("Flood ended"), std::string::npos) << flooder.run.out();
  flooder.stop();

  // The share failed and went back to the viewer, which ends with it.
  EXPECT_EQ(flooder.run.wait(300), 0) << flooder.run.out() << flooder.run.err();
  EXPECT_NE(flooder.run.out().find("Flood ended"), std::string::npos) << flooder.run.out();
  EXPECT_NE(flooder.run.out().find("Released 1"), std::string::npos) << flooder.run.out();
  EXPECT_NE(server().run.err().find("Share 1 dropped"), std::string::npos) << server().run.err();
  EXPECT_LT(flooded->peak(), kBoundKiB);
  // The first viewer is still served.
  if (first) {
    first->requestUpdate(false);
    first->readUntilUpdateEnd();
  }
  EXPECT_EQ(server().terminate(), 0) << server().run.err();
}

}  // namespace
}  // namespace qorSvr
