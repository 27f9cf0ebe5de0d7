/*
 * Checks the namespace helper against the real kernel: that the MTU of the link holds in both
 * directions, that programs run inside and can be stopped by pid, that leftovers are cleaned up,
 * and that bad MTUs are refused. The first two tests build a link and skip when ok() is false; the
 * cleanup test checks for root and `ip` itself, since it makes its own leftovers before any link
 * exists. The small functions at the top hide the socket and stat() details from the tests.
 */
#include "libs/qorSvr/NetnsLink_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "kqcore/base/plat/Exception.h"

namespace qorSvr {

namespace netnslinktest {

// Takes dotted IPv4 text and a port in host byte order; bindTo() passes port 0 to let the kernel
// choose.
sockaddr_in addressOf(const std::string& text, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, text.c_str(), &a.sin_addr);
  return a;
}

// Binds to the address on a free port and returns the port.
int bindTo(int fd, const std::string& address) {
  // The same structure goes in with port 0 and comes back from getsockname() with the port chosen.
  // On failure errno is left for the caller's message.
  sockaddr_in a = addressOf(address, 0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  return ntohs(a.sin_port);
}

// The sizes of the datagrams waiting on `fd`, after the first one that the
// time limit lets come.
std::vector<size_t> receivedSizes(int fd) {
  std::vector<size_t> sizes;
  // Larger than the biggest datagram sent here, 600 bytes, so recv() reports true sizes and cuts
  // nothing off.
  char buf[2048];
  // Only the first poll waits, up to a minute; later ones return at once, so the loop drains what
  // is queued and stops.
  for (int timeoutMs = 60000;; timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return sizes;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return sizes;
    sizes.push_back(size_t(n));
  }
}

// Device and inode number together identify a namespace, so the named file in /run/netns and a
// process's /proc/PID/ns/net compare equal when they mean the same one. Empty when the path cannot
// be read.
std::string netnsOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(NetnsLinkTest, DatagramsOverTheLinkMtuDoNotPass) {
  NetnsLink link(500);
  if (!link.ok()) GTEST_SKIP() << link.whyNot();
  struct End {
    int send;
    int receive;
    std::string receiveAddress;
    int port;
  };
  End inside{link.socketInside(AF_INET, SOCK_DGRAM), link.socketInside(AF_INET, SOCK_DGRAM),
             link.insideAddress(), 0};
  End outside{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0),
              ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), link.outsideAddress(), 0};
  for (End* e : {&inside, &outside}) {
    e->port = bindTo(e->receive, e->receiveAddress);
    ASSERT_GT(e->port, 0) << strerror(errno);
    // Never fragment: what does not fit the link is refused.
    int dontFragment = IP_PMTUDISC_DO;
    ASSERT_EQ(setsockopt(e->send, IPPROTO_IP, IP_MTU_DISCOVER, &dontFragment, sizeof dontFragment),
              0);
  }
  struct Case {
    bool outward;
    size_t size;
    bool passes;
  };
  // 20 bytes of IP header and 8 of UDP: 472 fill the 500 exactly.
  const Case cases[] = {{true, 472, true},  {true, 473, false},  {true, 600, false},
                        {false, 472, true}, {false, 473, false}, {false, 600, false}};
  // Indexed by direction: [1] is outward, [0] inward.
  std::vector<size_t> expect[2];
  std::vector<char> payload(600, 'x');
  for (const Case& c : cases) {
    const End& from = c.outward ? inside : outside;
    const End& to = c.outward ? outside : inside;
    sockaddr_in dest = addressOf(to.receiveAddress, to.port);
    ssize_t n = ::sendto(from.send, payload.data(), c.size, 0, reinterpret_cast<sockaddr*>(&dest),
                         sizeof dest);
    if (c.passes) {
      EXPECT_EQ(n, ssize_t(c.size)) << c.size << ": " << strerror(errno);
      expect[c.outward].push_back(c.size);
    } else {
      // The refusal comes from sendto() itself: 473 + 28 = 501 bytes exceed the sending device's
      // 500.
      EXPECT_EQ(n, -1) << c.size;
      EXPECT_EQ(errno, EMSGSIZE) << c.size;
    }
  }
  // A last small one each way: what came before it is all that passed.
  for (bool outward : {true, false}) {
    const End& from = outward ? inside : outside;
    const End& to = outward ? outside : inside;
    sockaddr_in dest = addressOf(to.receiveAddress, to.port);
    ASSERT_EQ(
        ::sendto(from.send, payload.data(), 10, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest),
        10);
    expect[outward].push_back(10);
    std::vector<size_t> got;
    // One call can return before the last datagram has arrived, so it is repeated until enough
    // have come. An empty result means the wait ran out and ends the loop instead of hanging.
    while (got.size() < expect[outward].size()) {
      std::vector<size_t> more = receivedSizes(to.receive);
      if (more.empty()) break;
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, expect[outward]) << (outward ? "outward" : "inward");
  }
  for (const End& e : {inside, outside}) {
    ::close(e.send);
    ::close(e.receive);
  }
}

TEST(NetnsLinkTest, ProgramRunsInsideAndStopsByPid) {
  NetnsLink link(500);
  if (!link.ok()) GTEST_SKIP() << link.whyNot();
  {
    RunProgram run;
    link.start(run, NetnsLink::ipProgram(), {"-o", "link", "show"});
    ASSERT_EQ(run.wait(60), 0) << run.err();
    const std::string out = run.out();
    EXPECT_NE(out.find(std::string(NetnsLink::kInsideDevice) + "@"), std::string::npos) << out;
    // The space after the number keeps "mtu 5000" from matching.
    EXPECT_NE(out.find("mtu 500 "), std::string::npos) << out;
    EXPECT_EQ(out.find(link.outsideDevice()), std::string::npos) << out;
  }
  RunProgram sleeper;
  const pid_t pid = link.start(sleeper, "/bin/sleep", {"600"});
  ASSERT_GT(pid, 0);
  // Taken from the named file, as the reference that the sleeper's own namespace is compared with.
  const std::string inside = netnsOf("/run/netns/" + link.name());
  ASSERT_FALSE(inside.empty());
  const std::string proc = "/proc/" + std::to_string(pid);
  // The pid is the program's own once `ip` has entered the namespace and
  // become it.
  auto arrived = [&] {
    // readlink() writes no terminator and returns -1 on failure; the length is clamped to 0, which
    // gives an empty path and a plain "not yet".
    char exe[4096] = {};
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    std::string path(exe, size_t(std::max<ssize_t>(n, 0)));
    // Both parts are needed: `ip` enters the namespace before it executes the program, so for a
    // moment the namespace is right while the process is still `ip`.
    return netnsOf(proc + "/ns/net") == inside && path.size() >= 6 &&
           path.compare(path.size() - 6, 6, "/sleep") == 0;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !arrived() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(arrived());
  // Sent to the pid from start(), not through `sleeper`, which shows that this pid is the program
  // itself. wait() is expected to give -1, not an exit code, for a child ended by a signal.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sleeper.wait(60), -1);
}

TEST(NetnsLinkTest, NothingIsLeftBehind) {
  const std::string ip = NetnsLink::ipProgram();
  if (ip.empty() || geteuid() != 0) GTEST_SKIP() << "needs root and the ip program";
  auto run = [&](const std::vector<std::string>& args) {
    RunProgram r;
    r.start(ip, args);
    return r.wait(60);
  };
  // The pid of a process that has ended.
  pid_t gone = fork();
  // _exit() keeps the child from running the exit handlers and flushing the buffers it shares with
  // the test program.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Needed for more than tidiness: until it is reaped, an ended child still answers kill(pid, 0)
  // and would count as running.
  waitpid(gone, nullptr, 0);
  // The number 999 is far above what this program's links reach, so the names made by hand do not
  // clash with the link's.
  const std::string ended = std::to_string(gone) + "-999",
                    alive = std::to_string(getpid()) + "-999";
  const std::string endedNs = NetnsLink::kNamespacePrefix + ended,
                    aliveNs = NetnsLink::kNamespacePrefix + alive,
                    endedDev = NetnsLink::kDevicePrefix + ended;
  // Whatever happens below, these go too.
  struct Sweep {
    std::function<void()> f;
    // Being a destructor, it also runs when an ASSERT or a skip leaves the test early. Deleting
    // what is already gone just fails, and run()'s result is not looked at.
    ~Sweep() { f(); }
  } sweep{[&] {
    run({"link", "del", endedDev});
    run({"netns", "del", endedNs});
    run({"netns", "del", aliveNs});
  }};
  if (run({"netns", "add", endedNs}) != 0 || run({"netns", "add", aliveNs}) != 0 ||
      run({"link", "add", endedDev, "type", "veth", "peer", "name",
           "kqnlx" + std::to_string(gone)}) != 0)
    GTEST_SKIP() << "network namespaces or veth pairs cannot be made here";

  // Copied out of the block because they are checked once more after the link has been destroyed.
  std::string name, device;
  {
    NetnsLink link(500);
    ASSERT_TRUE(link.ok()) << link.whyNot();
    name = link.name();
    device = link.outsideDevice();
    EXPECT_EQ(access(("/run/netns/" + name).c_str(), F_OK), 0);
    EXPECT_EQ(run({"link", "show", "dev", device}), 0);
    // What an ended test left is gone, a live one's stays.
    EXPECT_NE(access(("/run/netns/" + endedNs).c_str(), F_OK), 0);
    EXPECT_NE(run({"link", "show", "dev", endedDev}), 0);
    EXPECT_EQ(access(("/run/netns/" + aliveNs).c_str(), F_OK), 0);
  }
  EXPECT_NE(access(("/run/netns/" + name).c_str(), F_OK), 0);
  EXPECT_NE(run({"link", "show", "dev", device}), 0);
}

// The nearest values outside 68 to 65535. The MTU is checked before root or `ip`, so this test
// needs neither and never skips.
TEST(NetnsLinkTest, ImpossibleMtuIsRefused) {
  EXPECT_THROW(NetnsLink(67), plat::Exception);
  EXPECT_THROW(NetnsLink(65536), plat::Exception);
}

}  // namespace netnslinktest
}  // namespace qorSvr
