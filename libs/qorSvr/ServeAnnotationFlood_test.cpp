// One viewer floods annotation through the server program into the real
// ktvqannotator on a private Xvfb while another viewer logs in: the
// server's memory stays bounded, the honest viewer gets its picture while
// the flood goes on, and the log does not fill with write errors.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "libs/qorSvr/ServeTestSupport_test.h"

namespace qorSvr {
namespace {

// The flood before the second viewer comes: about a million shapes, some
// 55 MB on the overlay's channel were they all to wait there.
constexpr int kFloodMessages = 4000;
// Far below that, far above what a viewer and the shapes it may have
// waiting need, with the sanitizer's store of freed memory kept small.
constexpr long kGrowthLimitKb = 32 * 1024;
constexpr const char* kSmallQuarantine = "quarantine_size_mb=4";

long vmRssKb(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

int linesWith(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) n++;
  return n;
}

// The largest resident size of a process while this lives.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), vmRssKb(pid));
            sleepMs(20);
          }
        }) {}
  ~PeakRss() {
    stop_ = true;
    thread_.join();
  }
  long peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

TEST(ServeAnnotationFloodTest, AFloodNeitherGrowsTheServerNorKeepsAnotherViewerWaiting) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  const char* asan = std::getenv("ASAN_OPTIONS");
  Server server(x, {}, freePort(), {"SecurityTypes=None"}, {},
                {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":" + kSmallQuarantine}});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  std::unique_ptr<refviewer::Viewer> first = server.viewer();
  ASSERT_TRUE(first);
  long baseline = vmRssKb(server.run.pid());
  ASSERT_GT(baseline, 0);

  // The longest polyline one message carries, 255 lines.
  std::string points;
  for (int i = 0; i < 256; i++)
    points += (i ? "," : "") + std::to_string(20 + i * 2) + "," + std::to_string(i % 2 ? 60 : 400);
  PeakRss rss(server.run.pid());
  RunProgram flood;
  flood.start(REFVIEWER_PATH, {"-timeout", "60000", "-annotate", points, "-annotaterepeat",
                               "2000000", "127.0.0.1:" + std::to_string(server.port())});
  std::string progress = "annotation repeated " + std::to_string(kFloodMessages) + "\n";
  bool flooding = false;
  for (auto end = Clock::now() + std::chrono::seconds(300); !flooding && Clock::now() < end;
       sleepMs(50))
    flooding = flood.out().find(progress) != std::string::npos;
  ASSERT_TRUE(flooding) << flood.out() << flood.err() << "\n" << server.run.err().substr(0, 4000);

  std::unique_ptr<refviewer::Viewer> honest = server.viewer();
  EXPECT_TRUE(honest) << "the honest viewer has its picture";
  std::string flooded = flood.out();
  EXPECT_EQ(flooded.find("annotation sent"), std::string::npos) << "the flood had ended first";
  flood.signal(SIGKILL);
  flood.wait(60);
  long peak = rss.peak();

  EXPECT_LT(peak - baseline, kGrowthLimitKb) << "peak " << peak << " kB, before " << baseline;
  std::string log = server.run.err();
  EXPECT_EQ(linesWith(log, "already in msg"), 0);
  EXPECT_LE(linesWith(log, "Unable to write to the annotator"), 1);
  EXPECT_EQ(linesWith(log, "holding viewer"), 1) << "the flooder, told once";
  EXPECT_EQ(linesWith(log, "dropping shapes"), 0) << "held back, not dropped";
  // Both viewers are still served.
  for (refviewer::Viewer* v : {first.get(), honest.get()}) {
    if (!v) continue;
    v->requestUpdate(false);
    EXPECT_NO_THROW(v->readUntilUpdateEnd());
  }
  std::cout << "flood: " << flooded.substr(flooded.rfind("annotation repeated")) << "peak " << peak
            << " kB, before " << baseline << " kB\n";
}

}  // namespace
}  // namespace qorSvr
