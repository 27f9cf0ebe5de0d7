// SCTP associations over real UDP sockets between two processes: a child
// runs a UDP listener with the SCTP peer stack and echoes what it reads; the
// test connects with the SCTP connector. On loopback, and in network
// namespaces of the test's own joined by a veth pair whose MTU is lowered,
// where the server's path-MTU probing must find the smaller size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpChunks.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/io/SctpPeerStack.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/Exceptions.h"

namespace sctpudp {
namespace {

uint8_t echoPattern(uint64_t i) {
  return uint8_t((i * 2654435761u) >> 13);
}

// The server side: echoes every byte; remembers the largest MTU reached.
class Echo : public io::IoAcceptor, public io::IoHandler {
 public:
  void ioAccept(io::Io* io) override {
    sctp = static_cast<io::SctpIo*>(io);
    io->setHandler(this, true);
  }
  void ioReadable(io::Io* io) override {
    mtu = std::max(mtu, sctp->mtu());
    try {
      for (;;) {
        int n = std::min(io->out->spaceAvailable(), 65536);
        if (n <= 0) break;
        const uint8_t* p = io->in->tryReadItems(1, &n, false);
        if (!p) break;
        io->out->writeBytes(p, n);
        io->out->flush();
        io->in->setCheckpoint();
        echoed += uint64_t(n);
      }
    } catch (rdr::EndOfStream&) {
      io->shutdown(true, true);
    }
  }
  void ioWritable(io::Io* io) override { ioReadable(io); }
  void ioShutdown(io::Io*) override {
    mtu = std::max(mtu, sctp->mtu());
    done = true;
  }
  io::SctpIo* sctp = nullptr;
  bool done = false;
  int mtu = 0;
  uint64_t echoed = 0;
};

// Child: listens on `address`, tells the port through `fd`, serves one
// association; the exit code is its largest MTU / 10 (0 when it failed).
// With `endAfter` it ends the association itself once it has echoed that
// much and its path-MTU probing has run its course.
int serveOne(const char* address, int fd, uint64_t endAfter = 0) {
  io::FdSelectManager loop;
  io::setUdpPeerStackCallback(&io::sctpPeerStackFactory());
  Echo echo;
  int port = io::UdpDgram(io::IpInfo(address, 0)).localAddress().port();
  io::UdpListener listener(0, nullptr, false);
  listener.setListenAddresses(address);
  listener.setAcceptor(&echo);
  listener.setPort(port);
  if (listener.socketCount() != 1) return 0;
  if (write(fd, &port, sizeof port) != sizeof port) return 0;
  plat::Time end = plat::getMonoTime() + 60 * plat::kTimeUnitsPerSec;
  bool ending = false;
  while (!echo.done && plat::getMonoTime() < end) {
    loop.processEvents(20);
    if (!endAfter || ending || !echo.sctp || echo.done || echo.echoed < endAfter) continue;
    const io::MtuModel& m = echo.sctp->mtuModel();
    if (!m.verified || m.probeWorthwhile()) continue;
    echo.mtu = std::max(echo.mtu, echo.sctp->mtu());
    ending = true;
    echo.sctp->shutdown(true, true);
  }
  return echo.done ? std::max(echo.mtu / 10, 1) : 0;
}

struct Client : io::IoConnected, io::IoHandler {
  void connected(io::IoConnector*, io::Io* i) override {
    io = i;
    io->setHandler(this, true);
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override { error = e.str(); }
  void ioReadable(io::Io* i) override {
    try {
      for (;;) {
        int n = 65536;
        const uint8_t* p = i->in->tryReadItems(1, &n, false);
        if (!p) break;
        for (int k = 0; k < n; k++, received++) corrupt += p[k] != echoPattern(received);
        i->in->setCheckpoint();
      }
    } catch (rdr::EndOfStream&) {
      ended = true;
    }
  }
  void ioWritable(io::Io* i) override {
    uint8_t buf[16384];
    while (sent < total) {
      int n =
          int(std::min<uint64_t>({uint64_t(i->out->spaceAvailable()), sizeof buf, total - sent}));
      if (n <= 0) break;
      for (int k = 0; k < n; k++) buf[k] = echoPattern(sent + uint64_t(k));
      i->out->writeBytes(buf, n);
      i->out->flush();
      sent += uint64_t(n);
    }
  }
  void ioShutdown(io::Io*) override { closed = true; }
  io::Io* io = nullptr;
  std::string error;
  uint64_t total = 0, sent = 0, received = 0, corrupt = 0;
  bool ended = false, closed = false;
};

// Sends `bytes` to address:port and checks the echo; the child's exit code.
// With `lingerSeconds` the association idles up to that long (until the
// server ends it) before it is shut down, so that the server's probing runs
// its course.
void echoThrough(const char* address, int port, uint64_t bytes, pid_t child, int* code,
                 int lingerSeconds = 0) {
  io::FdSelectManager loop;
  plat::SharedPtr<io::UdpDgram> sock(new io::UdpDgram(io::IpInfo(address, 0).family(), 0));
  sock->connectTo(io::IpInfo(address, port));
  plat::SharedPtr<io::PortDgramSwitch> sw(
      new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(sock), nullptr));
  Client client;
  client.total = bytes;
  {
    io::SctpConnector connector(plat::SharedPtr<io::DgramSwitch>(sw), 4444, 9899);
    connector.start(&client);
    plat::Time end = plat::getMonoTime() + 60 * plat::kTimeUnitsPerSec;
    while (client.received < bytes && client.error.empty() && plat::getMonoTime() < end)
      loop.processEvents(20);
    ASSERT_EQ(client.error, "");
    ASSERT_EQ(client.received, bytes);
    EXPECT_EQ(client.corrupt, 0u);
    plat::Time linger = plat::getMonoTime() + plat::Time(lingerSeconds) * plat::kTimeUnitsPerSec;
    while (plat::getMonoTime() < linger && !client.ended) loop.processEvents(100);
    client.io->shutdown(true, true);
    while (!client.closed && plat::getMonoTime() < end) loop.processEvents(20);
    EXPECT_TRUE(client.closed);
  }
  int status = 0;
  waitpid(child, &status, 0);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child that reports a port through a pipe; -1 on failure.
pid_t startChild(const std::function<int(int)>& body, int* port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(body(fds[1]));
  }
  close(fds[1]);
  *port = 0;
  if (pid < 0 || read(fds[0], port, sizeof *port) != sizeof *port) *port = 0;
  close(fds[0]);
  return pid;
}

TEST(SctpUdpProcessTest, BytesEchoExactlyBetweenTwoProcessesOnLoopback) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    int port = 0;
    pid_t child = startChild([&](int fd) { return serveOne(address, fd); }, &port);
    ASSERT_GT(child, 0);
    if (port == 0) {
      waitpid(child, nullptr, 0);
      if (std::string(address) == "::1") GTEST_SKIP() << "no IPv6 loopback";
      FAIL() << "the server did not start";
    }
    int code = -1;
    echoThrough(address, port, 2 << 20, child, &code);
    EXPECT_GT(code, 0) << "the server's association did not end cleanly";
  }
}

// A UDP socket of the test's on a loopback address, speaking SCTP bytes by
// hand to a listener in this process.
class RawPeer {
 public:
  explicit RawPeer(const char* address) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() {
    if (fd >= 0) close(fd);
  }
  void send(int port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        ssize_t(bytes.size()));
  }
  // The next datagram back, running `loop` meanwhile; none within 2 s.
  std::optional<std::vector<uint8_t>> reply(io::FdSelectManager& loop) const {
    plat::Time end = plat::getMonoTime() + 2 * plat::kTimeUnitsPerSec;
    while (plat::getMonoTime() < end) {
      loop.processEvents(10);
      uint8_t buf[2048];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 0) return std::vector<uint8_t>(buf, buf + n);
    }
    return std::nullopt;
  }
  int fd = -1;
  bool bound = false;
};

std::vector<uint8_t> sctpPacket(uint32_t tag, const std::function<void(rdr::OutStream&)>& chunk) {
  io::SctpPacketWriter w(1500);
  io::writeCommonHeader(w, 5000, 9899, tag);
  chunk(w);
  return std::vector<uint8_t>(w.data(), w.data() + w.length());
}

TEST(SctpUdpListenerTest, OnlyACookieMadeForTheSourceBuildsItsPeer) {
  io::FdSelectManager loop;
  io::setUdpPeerStackCallback(&io::sctpPeerStackFactory());
  Echo echo;
  int port = io::UdpDgram(io::IpInfo("127.0.0.1", 0)).localAddress().port();
  io::UdpListener listener(0, nullptr, false);
  listener.setListenAddresses("127.0.0.1");
  listener.setAcceptor(&echo);
  listener.setPort(port);
  ASSERT_EQ(listener.socketCount(), 1);
  RawPeer viewer("127.0.0.1"), other("127.0.0.2");
  ASSERT_TRUE(viewer.bound && other.bound);

  // A 32-byte INIT is answered with 112 bytes, and nothing is kept.
  std::vector<uint8_t> init = sctpPacket(
      0, [](rdr::OutStream& os) { io::writeInitChunk(os, 0x1234567, 65536, 1, 1, 77, 0); });
  ASSERT_EQ(init.size(), 32u);
  viewer.send(port, init);
  std::optional<std::vector<uint8_t>> ack = viewer.reply(loop);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->size(), 112u);
  EXPECT_EQ((*ack)[12], io::kSctpInitAck);
  EXPECT_EQ(listener.peerCount(), 0);
  std::vector<uint8_t> cookie(ack->begin() + 36, ack->begin() + 36 + io::kSctpCookieLen);
  auto echoOf = [](const std::vector<uint8_t>& c) {
    return sctpPacket(
        0, [&](rdr::OutStream& os) { io::writeCookieEchoChunk(os, c.data(), int(c.size())); });
  };

  // The cookie from another address, or altered, builds nothing.
  other.send(port, echoOf(cookie));
  std::vector<uint8_t> altered = cookie;
  altered[20] ^= 1;
  viewer.send(port, echoOf(altered));
  for (int i = 0; i < 20; i++) loop.processEvents(5);
  EXPECT_EQ(listener.peerCount(), 0);
  EXPECT_EQ(echo.sctp, nullptr);

  // The source it was made for gets its COOKIE ACK, its peer and its
  // association.
  viewer.send(port, echoOf(cookie));
  std::optional<std::vector<uint8_t>> cookieAck = viewer.reply(loop);
  ASSERT_TRUE(cookieAck);
  ASSERT_GE(cookieAck->size(), 16u);
  EXPECT_EQ((*cookieAck)[12], io::kSctpCookieAck);
  EXPECT_EQ(listener.peerCount(), 1);
  ASSERT_NE(echo.sctp, nullptr);
  echo.sctp->shutdown(false, false);
  for (int i = 0; i < 20; i++) loop.processEvents(5);
  io::setUdpPeerStackCallback(nullptr);
}

// Runs a shell command; true when it succeeds.
bool sh(const std::string& command) {
  return system((command + " > /dev/null 2>&1").c_str()) == 0;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return bool(out.flush());
}

// In a user and network namespace of its own: a veth pair between this
// namespace (10.77.0.1) and a second one (10.77.0.2) where the server runs;
// the client's end has MTU 1280, so the server's larger datagrams are
// dropped on the way and only probing can find the size.
int vethScenario() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 200;
  writeFile("/proc/self/setgroups", "deny");
  if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return 200;
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return 201;
  pid_t server = fork();
  if (server == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(0);
    char c = 1;
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(0);
    if (!sh("ip link set lo up") || !sh("ip addr add 10.77.0.2/24 dev vb") ||
        !sh("ip link set vb up"))
      _exit(0);
    _exit(serveOne("10.77.0.2", ready[1], 1 << 20));
  }
  char c;
  if (read(ready[0], &c, 1) != 1) return 202;
  std::string pid = std::to_string(server);
  if (!sh("ip link add va type veth peer name vb netns " + pid) || !sh("ip link set lo up") ||
      !sh("ip addr add 10.77.0.1/24 dev va") || !sh("ip link set va mtu 1280 up")) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return 203;
  }
  c = 1;
  if (write(go[1], &c, 1) != 1) return 204;
  int port = 0;
  if (read(ready[0], &port, sizeof port) != sizeof port || port == 0) {
    waitpid(server, nullptr, 0);
    return 205;
  }
  int code = -1;
  echoThrough("10.77.0.2", port, 1 << 20, server, &code, 30);
  return code;
}

TEST(SctpUdpProcessTest, ProbingFindsALoweredMtuAcrossAVethPair) {
  if (!sh("command -v ip")) GTEST_SKIP() << "no ip command";
  pid_t pid = fork();
  if (pid == 0) _exit(vethScenario());
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  RecordProperty("server_mtu_div_10", code);
  if (code >= 200 && code <= 203) GTEST_SKIP() << "network namespaces cannot be made here";
  // The exit code is the server's MTU / 10: the path takes 1280 - 28 bytes
  // of UDP payload; probing stops within 51 bytes below that.
  EXPECT_GE(code * 10, 1252 - 51 - 10) << "code " << code;
  EXPECT_LE(code * 10, 1252);
}

}  // namespace
}  // namespace sctpudp
