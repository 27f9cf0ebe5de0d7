// The server program serving its display over UDP: the reference viewer
// reaches it through an SCTP association (the project's own connector) on
// loopback, as a process and in this process; and a 6.0 login gets through
// while thousands of loopback addresses of the test's flood the listener
// with INITs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/SctpConnect.h"
#include "tools/refviewer/Viewer.h"

namespace qorSvr {
namespace {

class ServeUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  Xvfb x;
};

TEST_F(ServeUdpTest, ViewerOverSctpSeesTheDesktop) {
  Server server(x, {"StartUI=0"});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  const std::string target = "127.0.0.1:" + std::to_string(server.port());

  // The viewer program with its SCTP transport.
  RunProgram viewer;
  viewer.start(REFVIEWER_PATH, {"-transport", "sctp", "-encodings", "raw,desktopsize", "-updates",
                                "1", "-timeout", "60000", target});
  ASSERT_EQ(viewer.wait(120), 0) << viewer.err() << "\n" << server.run.err();
  std::string expectSize = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  EXPECT_NE(viewer.out().find(", " + expectSize + ", updates 1"), std::string::npos)
      << viewer.out();

  // The same transport in this process: the picture matches the screen.
  refviewer::SctpBridge bridge;
  int fd = -1;
  ASSERT_NO_THROW(fd = bridge.connect(target, 30000));
  {
    refviewer::Viewer v(fd, true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 30000;
    v.handshake(options);
    v.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize,
                    refviewer::encoding::kCursorWithAlpha, refviewer::encoding::kCursor});
    const int pointerX = kWidth - 40, pointerY = kHeight - 40;
    v.pointerEvent(pointerX, pointerY, 0);
    long differing = -1;
    for (int round = 0; round < 20 && differing != 0; round++) {
      v.requestUpdate(false);
      v.readUntilUpdateEnd();
      std::optional<Capture> c = captureScreen(x.name());
      ASSERT_TRUE(c);
      differing = differingPixels(v, *c, pointerX, pointerY);
    }
    EXPECT_EQ(differing, 0);
  }
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

// INITs from `kSources` addresses 127.2.x.y of the test's own, each
// socket with at most one unanswered, `kWindow` unanswered in all: the
// server always has that many datagrams from sources it does not know
// waiting, whatever its speed, so that whatever a viewer sends waits behind
// them. Sources take turns, so that each INIT comes from an address the
// server heard last thousands of datagrams ago.
class InitFlood {
 public:
  static constexpr int kSources = 3000;
  static constexpr int kWindow = 2000;

  explicit InitFlood(int port) : port_(port) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < kSources + 256 && limit.rlim_max >= kSources + 256) {
      limit.rlim_cur = kSources + 256;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kSources && epoll_ >= 0; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(0x7f020000u | uint32_t(i / 250) << 8 | uint32_t(i % 250 + 1));
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        break;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = uint32_t(i);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
      fds_.push_back(fd);
    }
    sentAt_.assign(fds_.size(), -1);
  }
  ~InitFlood() {
    stop();
    for (int fd : fds_) close(fd);
    if (epoll_ >= 0) close(epoll_);
  }
  bool ready() const { return int(fds_.size()) == kSources; }

  void start() {
    begin_ = Clock::now();
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Sent so far, per second of flooding.
  double initsPerSecond() const {
    double s = std::chrono::duration<double>(Clock::now() - begin_).count();
    return s > 0 ? double(sent_) / s : 0;
  }
  long answered() const { return answered_; }

 private:
  void run() {
    // A 32-byte INIT from SCTP port 5000 to 9899, tag 0.
    uint8_t init[32] = {0x13, 0x88, 0x26, 0xab, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 20,
                        0x12, 0x34, 0x56, 0x78, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t next = 0;
    int outstanding = 0;
    // Bounded in time whatever the caller does.
    auto end = Clock::now() + std::chrono::seconds(150);
    while (running_ && Clock::now() < end) {
      long now = long(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin_).count());
      for (size_t tries = 0; outstanding < kWindow && tries < fds_.size(); tries++) {
        size_t i = next++ % fds_.size();
        if (sentAt_[i] >= 0) {
          // A lost INIT or reply frees its source after a second.
          if (now - sentAt_[i] < 1000) continue;
          outstanding--;
        }
        if (sendto(fds_[i], init, sizeof init, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            sizeof init)
          continue;
        sentAt_[i] = now;
        outstanding++;
        sent_++;
      }
      epoll_event events[256];
      int n = epoll_wait(epoll_, events, 256, 5);
      for (int k = 0; k < n; k++) {
        size_t i = events[k].data.u32;
        uint8_t buf[1500];
        while (recv(fds_[i], buf, sizeof buf, 0) >= 0) answered_++;
        if (sentAt_[i] >= 0) outstanding--;
        sentAt_[i] = -1;
      }
    }
  }

  int port_;
  int epoll_ = -1;
  std::vector<int> fds_;
  std::vector<long> sentAt_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<long> sent_{0}, answered_{0};
  Clock::time_point begin_;
};

TEST_F(ServeUdpTest, ALoginGetsThroughAnInitFloodFromThousandsOfAddresses) {
  RunProgram keys;
  Server server(x, {"StartUI=0"}, freePort(),
                {"SecurityTypes=None", "Encryption=RA4_128", "Authentication=None",
                 "RsaPrivateKeyFile=" + keys.dir() + "/private.key"});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  InitFlood flood(server.port());
  if (!flood.ready()) GTEST_SKIP() << "not enough loopback sockets for the flood";
  flood.start();
  // The flood is answered before the viewer comes.
  for (auto end = Clock::now() + std::chrono::seconds(30);
       flood.answered() < InitFlood::kWindow && Clock::now() < end;)
    sleepMs(20);
  ASSERT_GE(flood.answered(), InitFlood::kWindow) << server.run.err();

  RunProgram viewer;
  viewer.start(REFVIEWER_PATH, {"-proto", "6.0", "-transport", "sctp", "-suite", "RA4_128",
                                "-encodings", "raw,desktopsize", "-updates", "1", "-timeout",
                                "60000", "127.0.0.1:" + std::to_string(server.port())});
  int code = viewer.wait(120);
  double rate = flood.initsPerSecond();
  flood.stop();
  RecordProperty("inits_per_second", int(rate));
  std::printf("INITs a second during the login: %.0f\n", rate);
  ASSERT_EQ(code, 0) << viewer.out() << viewer.err();
  EXPECT_NE(viewer.out().find("protocol 6.0"), std::string::npos) << viewer.out();
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

}  // namespace
}  // namespace qorSvr
