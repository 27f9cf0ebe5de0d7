// The server program with a password, inside a network namespace of the
// test's own, while more connections than its event loop can watch are held
// open without a byte sent, from many sources: IPv4 from loopback addresses
// of their own, IPv6 from 230 /64s of one /56 routed to the namespace's
// loopback. A viewer logged in before them keeps its session, and one with
// the password logs in beside them and has its picture. Every process is
// started here and stopped by its pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/io/UnauthenticatedLimit.h"
#include "libs/qorSvr/NetnsLink_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"

namespace qorSvr {
namespace {

constexpr int kPort = 5900;
// Routed to the namespace's loopback: any address of it can be bound.
const char* const kPrefix = "2001:db8:4b00::/56";

// A socket inside the namespace from `source` (any port) to the server on
// `server`, connected within two seconds; -1 when it was not.
int connectFrom(const NetnsLink& link, const std::string& source, const std::string& server) {
  bool v6 = source.find(':') != std::string::npos;
  int fd = link.socketInside(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  sockaddr_storage from{}, to{};
  socklen_t len = 0;
  auto fill = [&](sockaddr_storage& a, const std::string& text, int port) {
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(uint16_t(port));
      len = sizeof *a6;
      return inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1;
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(port));
    len = sizeof *a4;
    return inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1;
  };
  int on = 1;
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t errLen = sizeof err;
  bool ok = fill(from, source, 0) && fill(to, server, kPort) &&
            // An address of the routed prefix is no interface's own.
            setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), len) == 0 &&
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 || errno == EINPROGRESS) &&
            ::poll(&p, 1, 2000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 &&
            err == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server's version line comes within `ms`.
bool versionCame(int fd, int ms) {
  char line[12];
  size_t got = 0;
  while (got < sizeof line) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    ssize_t n = ::recv(fd, line + got, sizeof line - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return std::memcmp(line, "RFB ", 4) == 0;
}

// Whether the server has closed `fd`, whatever it sent before.
bool closedByServer(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// A viewer over a blocking connection from 127.0.0.1 inside the namespace,
// logged in with the password and holding the desktop's picture; null with
// the reason in `error`. The viewer waits in select(): its descriptor
// becomes `low` when one is given.
std::unique_ptr<refviewer::Viewer> loggedIn(const NetnsLink& link, std::string* error,
                                            int low = -1) {
  int fd = connectFrom(link, "127.0.0.1", "127.0.0.1");
  if (fd >= 0 && low >= 0) {
    dup2(fd, low);
    ::close(fd);
    fd = low;
  }
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  refviewer::ViewerOptions options;
  options.timeoutMs = 30000;
  options.password = kConfigPassword;
  return desktopViewer(fd, options, error);
}

class ServeIdleConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    if (!link.ok()) GTEST_SKIP() << link.whyNot();
    // The test's end holds more descriptors than the server may watch.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
      files.rlim_cur = 4096;
      setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 4096) GTEST_SKIP() << "fewer than 4096 descriptors";
  }
  void TearDown() override {
    for (int fd : held) ::close(fd);
  }

  Xvfb x;
  NetnsLink link;
  std::vector<int> held;
};

TEST_F(ServeIdleConnectionsTest, AViewerWithThePasswordGetsInBesideMoreIdleConnectionsThanFit) {
  ASSERT_EQ(link.ipInside({"-6", "route", "add", "local", kPrefix, "dev", "lo"}), "");
  // The blacklist counts every loopback address as one host: off here, as
  // it is for sources that each stay below its threshold.
  PasswordConfig config({"BlacklistThreshold=0"});
  RunProgram server;
  server.env = {{"DISPLAY", x.name()}};
  std::vector<std::string> args = {"-virtual", "RfbPort=" + std::to_string(kPort), "localhost=1",
                                   "Log=*:stderr:30"};
  for (const std::string& a : config.args()) args.push_back(a);
  link.start(server, serverProgram(), args);
  ASSERT_TRUE(server.waitForStderr("agent connected")) << server.err();

  std::string error;
  std::unique_ptr<refviewer::Viewer> before = loggedIn(link, &error);
  int low = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_LT(low, 1024);
  ASSERT_TRUE(before) << error << "\n" << server.err();

  // Five each from 120 loopback addresses, then two each from 230 /64s of
  // the /56: more than the 1024 descriptors select() watches. Each is held
  // once the server has greeted it; none of them sends a byte.
  std::vector<std::pair<std::string, std::string>> sources;
  for (int i = 0; i < 120; i++)
    for (int j = 0; j < 5; j++)
      sources.emplace_back("127.1." + std::to_string(i / 100) + "." + std::to_string(1 + i % 100),
                           "127.0.0.1");
  for (int i = 0; i < 230; i++) {
    char text[64];
    snprintf(text, sizeof text, "2001:db8:4b00:%x::%d", i, 1 + i % 7);
    sources.emplace_back(text, "::1");
    sources.emplace_back(text, "::1");
  }
  size_t greeted = 0;
  for (const auto& [from, to] : sources) {
    int fd = connectFrom(link, from, to);
    if (fd < 0) break;
    held.push_back(fd);
    if (!versionCame(fd, 5000)) break;
    greeted++;
  }
  EXPECT_EQ(greeted, sources.size()) << server.err();

  std::unique_ptr<refviewer::Viewer> beside = loggedIn(link, &error, low);
  ASSERT_TRUE(beside) << error << "\n" << server.err();
  EXPECT_EQ(beside->framebuffer().width(), kWidth);

  // The viewer from before was never closed for them.
  ASSERT_NO_THROW({
    before->requestUpdate(false);
    before->readUntilUpdateEnd();
  });
  // Past the bound the oldest went to make room, the /56 no more than one
  // address's share; the rest are still held, all but the one that made
  // room for the last viewer. One line said so for the whole burst.
  size_t open = 0, openV6 = 0;
  for (size_t i = 0; i < held.size(); i++) {
    bool closed = closedByServer(held[i]);
    open += !closed;
    openV6 += !closed && sources[i].second == "::1";
  }
  EXPECT_EQ(open, size_t(io::UnauthenticatedLimit::kMaxTotal - 1));
  EXPECT_LE(openV6, 6u);
  const std::string log = server.err();
  size_t lines = 0;
  for (size_t at = 0;
       (at = log.find("too many connections have yet to authenticate", at)) != std::string::npos;
       at++)
    lines++;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("authenticate (server-wide): closing the oldest"), std::string::npos);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(60), 0) << server.err();
}

}  // namespace
}  // namespace qorSvr
