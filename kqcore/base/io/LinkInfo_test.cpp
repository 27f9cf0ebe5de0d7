/*
 * Checks the interface queries against the machine the tests run on, and descriptor passing over
 * local socket pairs. The interface tests take the IPv4 loopback entry as the known quantity and
 * compare several ways of learning the same fact: the main list, the ioctl list, the lookups by
 * name and the route MTU. The if_inet6 line parser is fed fixed text instead. The descriptor tests
 * build their own socket pair and pipe, and mostly judge the result through the pipe, where data
 * or end of file tells which copies of an end are still open.
 */
#include "kqcore/base/io/LinkInfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdPassing.h"
#include "kqcore/base/io/HostAddresses.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace {

// The result points into `links`, so the vector must outlive it and stay unchanged; null when no
// IPv4 loopback entry is listed.
const io::LinkInfo* findLoopback4(const std::vector<io::LinkInfo>& links) {
  for (const io::LinkInfo& l : links)
    if (l.address.family() == AF_INET && l.address.isLoopback()) return &l;
  return nullptr;
}

TEST(LinkInfoTest, InterfaceListHasLoopback) {
  std::vector<io::LinkInfo> links = io::getInterfaces();
  const io::LinkInfo* lo = findLoopback4(links);
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->flags & IFF_UP);
  EXPECT_TRUE(lo->flags & IFF_LOOPBACK);
  EXPECT_GT(lo->mtu, 0);
  EXPECT_EQ(io::getInterfaceMtu(lo->name, AF_INET), lo->mtu);
  // The ioctl has only the low 16 flag bits; getifaddrs may add more.
  EXPECT_EQ(io::getInterfaceFlags(lo->name, AF_INET), lo->flags & 0xffff);

  // The older method finds the same IPv4 loopback interface.
  std::vector<io::LinkInfo> old = io::getInterfacesByIoctl();
  const io::LinkInfo* lo2 = findLoopback4(old);
  ASSERT_NE(lo2, nullptr);
  EXPECT_STREQ(lo2->name, lo->name);
  EXPECT_EQ(lo2->mtu, lo->mtu);
  EXPECT_EQ(lo2->flags, lo->flags & 0xffff);

  // The lookups report an unknown name through their failure values, -1 and 0, not by throwing.
  EXPECT_EQ(io::getInterfaceMtu("no-such-if0", AF_INET), -1);
  EXPECT_EQ(io::getInterfaceFlags("no-such-if0", AF_INET), 0u);
}

// A host with no address besides loopback passes too, since the loops then have nothing to check;
// the test needs no network.
TEST(LinkInfoTest, HostAddressesLeaveOutLoopbackAndLinkLocal) {
  io::HostAddresses all(0);
  EXPECT_STREQ(all.hostName.c_str(), "localhost");
  for (const io::IpInfo& a : all.addresses) {
    EXPECT_FALSE(a.isLoopback()) << a.addressText();
    EXPECT_FALSE(a.family() == AF_INET6 && a.isLinkLocal()) << a.addressText();
  }
  for (const io::IpInfo& a : io::getLocalAddresses(AF_INET)) EXPECT_EQ(a.family(), AF_INET);
  for (const io::IpInfo& a : io::HostAddresses(AF_INET6).addresses) EXPECT_EQ(a.family(), AF_INET6);
}

TEST(LinkInfoTest, IfInet6Lines) {
  // The numeric fields are hexadecimal: prefix 80 is 128 and the longest accepted, so 81 (129) is
  // refused. The other refusals are interface index 0, an address of 31 digits instead of 32, a
  // missing name, the non-hex digit in 4g, and an empty line. A trailing newline is accepted and
  // must not end up in the name.
  struct {
    const char* line;
    bool ok;
    const char* name;
    const char* address;
  } cases[] = {
      {"00000000000000000000000000000001 01 80 10 80       lo", true, "lo", "[::1]"},
      {"fe800000000000000000000000000001 03 40 20 80     eth0\n", true, "eth0", "[fe80::1%3]"},
      {"20010db8000000000000000000000005 02 40 00 00 eth1", true, "eth1", "[2001:db8::5]"},
      {"fe800000000000000000000000000001 03 81 20 80 eth0", false, nullptr, nullptr},
      {"fe800000000000000000000000000001 00 40 20 80 eth0", false, nullptr, nullptr},
      {"fe80000000000000000000000000001 03 40 20 80 eth0", false, nullptr, nullptr},
      {"fe800000000000000000000000000001 03 40 20 80", false, nullptr, nullptr},
      {"fe800000000000000000000000000001 03 4g 20 80 eth0", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    io::LinkInfo info;
    ASSERT_EQ(io::parseIfInet6Line(c.line, info), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(info.name, c.name);
    io::IpInfo a = info.address;
    std::string text = a.addressText();
    // The scope is printed by interface name when the index exists here.
    if (a.scopeId())
      EXPECT_EQ(a.scopeId(), 3u);
    else
      EXPECT_EQ(text, c.address);
  }
}

TEST(LinkInfoTest, MtuOfLoopbackRoute) {
  // Starting at -1 makes the assertion below fail when the list has no IPv4 loopback entry.
  int loMtu = -1;
  for (const io::LinkInfo& l : io::getInterfaces())
    if (l.address.family() == AF_INET && l.address.isLoopback()) loMtu = l.mtu;
  ASSERT_GT(loMtu, 0);
  EXPECT_EQ(io::getMtu(io::IpInfo("127.0.0.1", 0)), loMtu);
}

bool isCloexec(int fd) {
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(FdPassingTest, DescriptorArrivesCloseOnExec) {
  int pair[2];
  io::makeSocketPair(SOCK_STREAM, pair);
  int pipeFds[2];
  // The flag belongs to a single descriptor and is not carried along with a passed one, so finding
  // it set on `got` shows that the receiving side set it.
  ASSERT_EQ(pipe(pipeFds), 0);  // not close-on-exec
  io::fdTransferOut(pair[0], pipeFds[1]);
  int got = io::fdTransferIn(pair[1]);
  ASSERT_GE(got, 0);
  EXPECT_TRUE(isCloexec(got));
  // A byte written through the received number and read from the original pipe proves that both
  // refer to the same pipe.
  ASSERT_EQ(write(got, "z", 1), 1);
  char c = 0;
  ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
  EXPECT_EQ(c, 'z');
  close(got);

  // The message is one byte, W.
  io::fdTransferOut(pair[0], pipeFds[0]);
  // A plain recv gives no room for control data, so the kernel drops the descriptor sent along and
  // just the payload byte is seen.
  char byte = 0;
  ASSERT_EQ(recv(pair[1], &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'W');

  // Nothing waiting: would-block, with the stream back at its checkpoint.
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  unsigned char data[4] = {1, 2, 3, 4};
  // The checkpoint is at offset 0 and readU16 consumes 1 and 2. Would-block must undo that, so the
  // next readU8 gives 1 again and not 3.
  rdr::MemInStream in(data, 4);
  in.setCheckpoint();
  in.readU16();
  try {
    io::fdTransferIn(pair[1], &in);
    ADD_FAILURE();
  } catch (rdr::BlockException& e) {
    EXPECT_STREQ(e.str(), "fdTransferIn would block");
  }
  EXPECT_EQ(in.readU8(), 1);

  // A byte without a descriptor is refused.
  ASSERT_EQ(send(pair[0], "W", 1, 0), 1);
  EXPECT_THROW(io::fdTransferIn(pair[1]), plat::Exception);

  close(pair[0]);
  // pair[1] is still non-blocking, but with the peer closed the receive must report the end of the
  // stream, not would-block.
  EXPECT_THROW(io::fdTransferIn(pair[1]), rdr::EndOfStream);
  close(pair[1]);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// Sends one byte with `n` descriptors in a single SCM_RIGHTS message.
void sendFds(int sock, const int* fds, int n) {
  // On a stream socket, control data has to travel with at least one byte of ordinary data.
  char byte = 'W';
  struct iovec iov = {&byte, 1};
  // Holds up to four descriptors, so `n` must not exceed 4.
  alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(size_t(n) * sizeof(int));
  // CMSG_FIRSTHDR gives null unless msg_controllen is already set, so the assignment above has to
  // come first. That length includes the trailing padding (CMSG_SPACE), while cmsg_len leaves it
  // out (CMSG_LEN).
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_len = CMSG_LEN(size_t(n) * sizeof(int));
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  memcpy(CMSG_DATA(c), fds, size_t(n) * sizeof(int));
  ASSERT_EQ(sendmsg(sock, &msg, 0), 1);
}

TEST(FdPassingTest, RefusedMessagesLeaveNoDescriptorsOpen) {
  // However many descriptors a peer puts into one message, a refusal closes
  // all that arrived: the pipe's write end must end up closed everywhere.
  for (int n : {2, 3, 4}) {
    SCOPED_TRACE(n);
    int pair[2];
    io::makeSocketPair(SOCK_STREAM, pair);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The same write end repeated; the kernel still makes a separate descriptor in the receiver
    // for each one it delivers.
    int sent[4] = {pipeFds[1], pipeFds[1], pipeFds[1], pipeFds[1]};
    sendFds(pair[0], sent, n);
    EXPECT_THROW(io::fdTransferIn(pair[1]), plat::Exception);
    close(pipeFds[1]);
    // With our own write end closed, read gives 0 when no other copy is open. If one were left, a
    // blocking read would hang; non-blocking, it gives -1 and the check fails.
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    char c;
    EXPECT_EQ(read(pipeFds[0], &c, 1), 0) << "a received descriptor was left open";
    close(pipeFds[0]);
    close(pair[0]);
    close(pair[1]);
  }
}

// The same exchange through the overloads that take transports instead of raw sockets.
TEST(FdPassingTest, OverFdIo) {
  int pair[2];
  io::makeSocketPair(SOCK_STREAM, pair);
  io::FdIo* a = new io::FdIo(pair[0], true, false, -1, -1, false);
  io::FdIo* b = new io::FdIo(pair[1], true, false, -1, -1, false);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  io::fdTransferOut(a, pipeFds[0]);
  int got = io::fdTransferIn(b);
  EXPECT_TRUE(isCloexec(got));
  close(got);
  close(pipeFds[0]);
  close(pipeFds[1]);
  a->shutdown(false, false);
  b->shutdown(false, false);
}

}  // namespace
