// A viewer that answers the server's listing request with a flood of
// listing messages, through the server program on a private Xvfb: the
// server's memory stays within a fixed bound above what it used before,
// the share fails and is released back to the viewer, and another viewer
// gets its first picture while the flood goes on. Every process is stopped
// by its pid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"

namespace qorSvr {
namespace {

// Far more than the listing caps let the server hold, far less than the
// flood brings.
constexpr long kBoundKiB = 160L * 1024;

TEST(ServeFtListingFloodTest, FloodedListingStaysBoundedAndOthersAreServed) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  // Freed memory goes back for reuse rather than into a large quarantine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string(asan && *asan ? std::string(asan) + ":" : "") +
                            "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  Server server(x, {"StartUI=0"}, freePort(), {"SecurityTypes=None"}, {},
                {{"ASAN_OPTIONS", asanOptions}});
  std::unique_ptr<refviewer::Viewer> first = server.viewer();
  ASSERT_NE(first, nullptr);
  const pid_t pid = server.run.pid();
  const long baseline = statusKiB(pid, "VmRSS");
  ASSERT_GT(baseline, 0);

  RunProgram flooder;
  const std::string file = flooder.dir() + "/shared.txt", stop = flooder.dir() + "/stop";
  std::ofstream(file) << "shared\n";
  flooder.start(REFVIEWER_PATH,
                {"-timeout", "600000", "-ftsend", file, "-ftflood", "10000000", "-ftfloodstop",
                 stop, "127.0.0.1:" + std::to_string(server.port())});
  auto stopFlood = [&] { std::ofstream(stop) << "stop\n"; };
  // The memory of every listing message up to here has been asked for.
  bool flooded = false, bounded = true;
  for (auto end = Clock::now() + std::chrono::seconds(300); Clock::now() < end && !flooded;
       sleepMs(20)) {
    bounded = statusKiB(pid, "VmHWM") - baseline < kBoundKiB;
    if (!bounded || processEnded(pid) || flooder.pid() <= 0) break;
    flooded = flooder.out().find("Flooded 20000") != std::string::npos;
  }
  if (!flooded || !bounded) stopFlood();
  ASSERT_TRUE(bounded) << statusKiB(pid, "VmHWM") - baseline << " KiB more";
  ASSERT_TRUE(flooded) << flooder.out() << flooder.err() << server.run.err();

  // Connected, logged in and shown the desktop while the flood goes on:
  // it ends only once the file below appears.
  std::unique_ptr<refviewer::Viewer> honest = server.viewer();
  EXPECT_NE(honest, nullptr);
  EXPECT_EQ(flooder.out().find("Flood ended"), std::string::npos) << flooder.out();
  stopFlood();

  // The share failed and went back to the viewer, which ends with it.
  EXPECT_EQ(flooder.wait(300), 0) << flooder.out() << flooder.err();
  EXPECT_NE(flooder.out().find("Flood ended"), std::string::npos) << flooder.out();
  EXPECT_NE(flooder.out().find("Released 1"), std::string::npos) << flooder.out();
  EXPECT_NE(server.run.err().find("Share 1 dropped"), std::string::npos) << server.run.err();
  EXPECT_LT(statusKiB(pid, "VmHWM") - baseline, kBoundKiB);
  // The first viewer is still served.
  if (first) {
    first->requestUpdate(false);
    first->readUntilUpdateEnd();
  }
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

}  // namespace
}  // namespace qorSvr
