/*
 * Tests the socket helpers against the kernel: what was set is read back with getsockopt,
 * getrlimit or sigaction. The set-up tests change limits and signal actions, so they run in a
 * TestChild, whose exit code tells the parent whether to pass, fail or skip. The traffic class
 * value is shared by the whole process, so the tests that set it put it back to 0. The last test
 * reads the log source list and captured log lines to show that both layers use a single source.
 */
#include "kqcore/base/os/SocketUtil.h"

#include "kqcore/base/io/TcpSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "kqcore/base/os/FdUtil.h"
#include "kqcore/base/os/TestChild.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/LogSrc.h"

namespace os {
namespace {

// Port 0 lets the kernel pick a free port, so tests do not collide with other programs.
sockaddr_in loopback4(int port = 0) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

sockaddr_in6 loopback6() {
  sockaddr_in6 a;
  std::memset(&a, 0, sizeof a);
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return a;
}

sighandler_t currentSigpipe() {
  struct sigaction sa;
  // A null new action makes sigaction report the current one without changing it.
  sigaction(SIGPIPE, nullptr, &sa);
  return sa.sa_handler;
}

void dummyHandler(int) {}

// Set-up changes process-wide state, so each case runs in a child. It runs
// once per process: when this process already ran it (SIGPIPE is ignored,
// e.g. all tests in one process), the child cannot show anything.
constexpr int kAlreadySetUp = 12;

TEST(InitSocketUtilTest, LowersHighLimitAndIgnoresDefaultSigpipe) {
  TestChild child([](TestChild&) {
    if (currentSigpipe() == SIG_IGN) return kAlreadySetUp;
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // Without privileges the soft limit cannot go above the hard one, so the 4096 needed here may
    // be out of reach.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 4096) return 10;  // cannot test here
    // Any value above 1024 would show the lowering; 4096 must also come back later, which proves
    // that the old limit was saved.
    lim.rlim_cur = 4096;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 11;
    // Only the default action is replaced by the set-up, so it has to be in force first.
    signal(SIGPIPE, SIG_DFL);
    initSocketUtil();
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != 1024) return 1;
    if (currentSigpipe() != SIG_IGN) return 2;
    // Called in the same process here, though its normal place is a freshly forked child; both the
    // limit and SIGPIPE must return.
    restoreChildLimits(true);
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != 4096) return 3;
    if (currentSigpipe() != SIG_DFL) return 4;
    return 0;
  });
  // Codes 10 and 12 mean that the case cannot be tried here and become skips; any other code but 0
  // is a failure.
  int rc = child.wait();
  if (rc == 10) GTEST_SKIP() << "hard descriptor limit below 4096";
  if (rc == kAlreadySetUp) GTEST_SKIP() << "set-up already ran in this process";
  EXPECT_EQ(rc, 0);
}

TEST(InitSocketUtilTest, LeavesProgramsChoicesAlone) {
  TestChild child([](TestChild&) {
    if (currentSigpipe() == SIG_IGN) return kAlreadySetUp;
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // 1000 is already below 1024, so the set-up must neither lower nor raise it.
    lim.rlim_cur = 1000;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 11;
    signal(SIGPIPE, dummyHandler);
    initSocketUtil();
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != 1000) return 1;
    if (currentSigpipe() != dummyHandler) return 2;
    return 0;
  });
  int rc = child.wait();
  if (rc == kAlreadySetUp) GTEST_SKIP() << "set-up already ran in this process";
  EXPECT_EQ(rc, 0);
}

TEST(DscpTest, BoundDatagramSocketsCarryTheTrafficClass) {
  // The DSCP value fills the upper six bits of the traffic class byte, so it is multiplied by 4:
  // 46 gives 184 and 63 gives 252.
  struct Case {
    int dscp;
    int expected;
  } cases[] = {{46, 184}, {0, 0}, {63, 252}};
  for (const Case& c : cases) {
    setDscp(c.dscp);
    sockaddr_in a4 = loopback4();
    int fd = createBoundSocket(reinterpret_cast<sockaddr*>(&a4), sizeof a4, SOCK_DGRAM, false);
    int tos = -1;
    socklen_t len = sizeof tos;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos, c.expected) << "DSCP " << c.dscp;
    close(fd);

    sockaddr_in6 a6 = loopback6();
    // Plain calls find out whether this machine has an IPv6 loopback; createBoundSocket would
    // throw without one and fail the test.
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    bool haveV6 = s6 >= 0 && bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    if (s6 >= 0) close(s6);
    if (!haveV6) continue;
    fd = createBoundSocket(reinterpret_cast<sockaddr*>(&a6), sizeof a6, SOCK_DGRAM, false);
    int tclass = -1;
    // The length is both input and output for getsockopt, so it is set again before reuse.
    len = sizeof tclass;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tclass, &len), 0);
    EXPECT_EQ(tclass, c.expected) << "DSCP " << c.dscp;
    close(fd);
  }
  setDscp(0);
}

TEST(DscpTest, OneValueServesBothLayers) {
  setDscp(46);
  EXPECT_EQ(io::dscpValue(), 46);
  // Written through one layer and read through the other, in both directions, to show that there
  // is a single stored value.
  io::setDscpValue(10);
  EXPECT_EQ(getDscp(), 10);
  setDscp(0);
}

TEST(AcceptTest, LoopbackConnectionIsAcceptedCloseOnExec) {
  sockaddr_in a = loopback4();
  int listener = createBoundSocket(reinterpret_cast<sockaddr*>(&a), sizeof a, SOCK_STREAM, false);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  // Fetches the port the kernel chose for port 0; the client below connects to this address.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Non-blocking, so that accepting with nothing pending gives EAGAIN, and so -1, instead of
  // waiting for ever.
  setBlocking(listener, false);
  EXPECT_EQ(acceptSocket(listener), -1);  // nothing pending

  // The kernel completes the connection in the listen queue, so this blocking connect returns
  // although accept has not been called yet.
  int client = createConnectedSocket(reinterpret_cast<sockaddr*>(&a), len, SOCK_STREAM, true);
  setBlocking(listener, true);
  int server = acceptSocket(listener);
  ASSERT_GE(server, 0);
  EXPECT_FALSE(getInheritable(server));
  EXPECT_TRUE(isSocket(server));
  EXPECT_EQ(getSocketType(server), SOCK_STREAM);
  EXPECT_EQ(getSocketFamily(server), AF_INET);
  EXPECT_EQ(write(client, "k", 1), 1);
  char c = 0;
  EXPECT_EQ(read(server, &c, 1), 1);
  EXPECT_EQ(c, 'k');

  int pair[2];
  createSocketPair(pair);
  EXPECT_EQ(getSocketFamily(pair[0]), AF_UNIX);
  for (int fd : {listener, client, server, pair[0], pair[1]}) close(fd);
  // The number no longer names an open descriptor, and nothing was opened since, so the query
  // fails.
  EXPECT_EQ(getSocketType(listener), -1);
}

// The process and I/O layers share one set-up and one log source.
TEST(SocketUtilTest, OneLogSourceNamedSocketUtil) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  plat::LogSrc::printNames(1000, f);
  rewind(f);
  std::string names;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) names.append(buf, n);
  fclose(f);
  int count = 0;
  // Counts whole words only: a neighbouring letter or digit means that the hit is part of a longer
  // name. Both ends of the text count as word borders, and stepping by one after a hit keeps find
  // from returning it again.
  for (size_t at = 0; (at = names.find("SocketUtil", at)) != std::string::npos; at++) {
    bool start = at == 0 || !isalnum((unsigned char)names[at - 1]);
    size_t end = at + std::strlen("SocketUtil");
    bool stop = end == names.size() || !isalnum((unsigned char)names[end]);
    if (start && stop) count++;
  }
  EXPECT_EQ(count, 1) << names;

  TestLogCapture::Route route("SocketUtil:oscap:100");
  int pair[2];
  createSocketPair(pair);
  setRecvBufferSize(pair[0], 65536);
  // If the two layers had a source each, the routed message could be lost or appear twice; exactly
  // one line is expected.
  EXPECT_EQ(TestLogCapture::instance().count("SocketUtil: Using receive buffer size"), 1);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace os
