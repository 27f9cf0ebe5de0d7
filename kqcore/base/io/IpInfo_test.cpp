/*
 * Checks io::IpInfo, io::PktInfo and GetAddrInfoException through their public interface, with no
 * name server needed. The first tests build addresses from texts, raw bytes and system structures
 * and compare the texts and flags that come out. The later ones use real loopback sockets and
 * hand-built control messages, where a PktInfo is written out, read back and turned into an IpInfo
 * again. The socket tests let the kernel choose the port and read it back, so they do not depend
 * on a free fixed port.
 */
#include "kqcore/base/io/IpInfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"

namespace {

struct TextCase {
  const char* text;
  int port;
  int family;
  const char* address;
  const char* endpoint;
  bool loopback, any, linkLocal;
};

const TextCase kTexts[] = {
    {"[::1]", 5900, AF_INET6, "[::1]", "[::1]::5900", true, false, false},
    {"::1", 1, AF_INET6, "[::1]", "[::1]::1", true, false, false},
    {"127.0.0.1", 80, AF_INET, "127.0.0.1", "127.0.0.1::80", true, false, false},
    {"127.0.0.2", 80, AF_INET, "127.0.0.2", "127.0.0.2::80", false, false, false},
    {"0.0.0.0", 0, AF_INET, "0.0.0.0", "0.0.0.0::0", false, true, false},
    {"::", 7, AF_INET6, "[::]", "[::]::7", false, true, false},
    {"169.254.3.4", 9, AF_INET, "169.254.3.4", "169.254.3.4::9", false, false, true},
    {"febf::1", 9, AF_INET6, "[febf::1]", "[febf::1]::9", false, false, true},
    {"fec0::1", 9, AF_INET6, "[fec0::1]", "[fec0::1]::9", false, false, false},
    {"192.0.2.7", 5900, AF_INET, "192.0.2.7", "192.0.2.7::5900", false, false, false},
};

TEST(IpInfoTest, NumericTexts) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.text);
    io::IpInfo a(c.text, c.port);
    EXPECT_EQ(a.family(), c.family);
    EXPECT_EQ(a.port(), c.port);
    EXPECT_STREQ(a.addressText(), c.address);
    EXPECT_STREQ(a.endpointText(), c.endpoint);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.isAny(), c.any);
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal);
    int len = 0;
    a.binaryAddress(&len);
    EXPECT_EQ(len, c.family == AF_INET6 ? 16 : 4);
  }
  EXPECT_STREQ(io::IpInfo("192.0.2.7", 5900).describe("TCP").c_str(), "192.0.2.7::5900 (TCP)");
  // describe drops the brackets that endpointText would keep, hence "::1::5900" and not
  // "[::1]::5900".
  EXPECT_STREQ(io::IpInfo("::1", 5900).describe("UDP").c_str(), "::1::5900 (UDP)");
  EXPECT_STREQ(io::IpInfo("::1", 5900).describe("UDP", "viewer").c_str(), "viewer::5900 (UDP)");
}

TEST(IpInfoTest, NamesAreNotLookedUp) {
  try {
    io::IpInfo a("example", 80);
    ADD_FAILURE();
  } catch (io::GetAddrInfoException& e) {
    EXPECT_STREQ(e.type(), "GetAddrInfo");
    EXPECT_NE(e.getCode(), 0);
    // Compares the start only, since the rest is the system's own text and code.
    EXPECT_TRUE(std::string(e.str()).rfind("getaddrinfo: '", 0) == 0) << e.str();
  }
  // The missing "]" is an error of the text form, so it has a different exception type from a host
  // that is not numeric.
  EXPECT_THROW(io::IpInfo("[::1", 80), io::EndpointInvalid);

  loc::LocaleSetter english("en");
  io::GetAddrInfoException noName("getaddrinfo", EAI_NONAME);
  EXPECT_STREQ(noName.userText(), "No such host is known");
  // EAI_FAMILY is not among the codes with a translated text, so userText falls back to the
  // exception text.
  io::GetAddrInfoException other("getaddrinfo", EAI_FAMILY);
  EXPECT_STREQ(other.userText(), other.str());
}

TEST(IpInfoTest, CompareCopyMove) {
  // a and b differ only in the scope id (1 and 2), a and c only in the port (80 and 81), so each
  // comparison below depends on a single field.
  io::IpInfo a("fe80::1%1", 80), b("fe80::1%2", 80), c("fe80::1%1", 81);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.sameAddress(b));
  EXPECT_TRUE(a.sameAddress(c));
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.scopeId(), 1u);
  EXPECT_FALSE(io::IpInfo("127.0.0.1", 1) == io::IpInfo("::1", 1));
  EXPECT_TRUE(io::IpInfo("10.0.0.1", 1) == io::IpInfo("10.0.0.1", 1));

  io::IpInfo orig("192.0.2.7", 5900);
  const char* text = orig.endpointText();
  io::IpInfo copy(orig);
  EXPECT_STREQ(copy.endpointText(), "192.0.2.7::5900");
  // Compares the pointers, not the characters. orig is still alive and holds its text, so equal
  // pointers would mean a shared buffer.
  EXPECT_NE(copy.endpointText(), text);  // made afresh, not shared
  // The endpoint text is already cached at this point, so the next check fails if setPort leaves
  // the old text in place.
  copy.setPort(1);
  EXPECT_STREQ(copy.endpointText(), "192.0.2.7::1");
  copy = orig;
  EXPECT_STREQ(copy.endpointText(), "192.0.2.7::5900");

  io::IpInfo moved(std::move(orig));
  EXPECT_STREQ(moved.endpointText(), "192.0.2.7::5900");
  EXPECT_EQ(orig.family(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(orig.port(), 0);
  EXPECT_EQ(orig.sockAddrLen(), 0);
}

TEST(IpInfoTest, OtherConstructors) {
  EXPECT_STREQ(io::IpInfo(5900, true, AF_INET6).endpointText(), "[::1]::5900");
  EXPECT_STREQ(io::IpInfo(5900, false, AF_INET6).endpointText(), "[::]::5900");
  EXPECT_STREQ(io::IpInfo(5900, true, AF_INET).endpointText(), "127.0.0.1::5900");
  EXPECT_STREQ(io::IpInfo(5900, false, AF_INET).endpointText(), "0.0.0.0::5900");
  EXPECT_THROW(io::IpInfo(5900, true, AF_UNIX), plat::AssertionFail);

  io::IpInfo empty;
  EXPECT_EQ(empty.family(), 0);
  EXPECT_EQ(empty.port(), 0);

  unsigned char v4[4] = {192, 0, 2, 1};
  EXPECT_STREQ(io::IpInfo(plat::MBuf<unsigned char>(v4, 4), 7).endpointText(), "192.0.2.1::7");
  unsigned char ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(io::IpInfo(plat::MBuf<unsigned char>(ll, 16), 7, 3).scopeId(), 3u);
  // The remaining bytes are zero, giving 2001:db8::, which is not link-local; the scope 3 passed
  // in is therefore dropped.
  unsigned char global[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(io::IpInfo(plat::MBuf<unsigned char>(global, 16), 7, 3).scopeId(), 0u);

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(443);
  sin.sin_addr.s_addr = htonl(0x0a000001);
  EXPECT_STREQ(io::IpInfo(reinterpret_cast<sockaddr*>(&sin), int(sizeof sin)).endpointText(),
               "10.0.0.1::443");
  // 12 is neither 16 nor 28, so the length is refused although the family is valid.
  EXPECT_THROW(io::IpInfo(reinterpret_cast<sockaddr*>(&sin), 12), plat::AssertionFail);
  sin.sin_family = AF_UNIX;
  EXPECT_THROW(io::IpInfo(reinterpret_cast<sockaddr*>(&sin), int(sizeof sin)), plat::AssertionFail);

  // Plays the part of a system call that fills the buffer: reserve 128 bytes, write 16, then cut
  // to 16 with setLength. sin still carries AF_UNIX from the check above, so the family is put
  // right inside the buffer.
  io::IpInfo reserve(128);
  EXPECT_EQ(reserve.sockAddrLen(), 128);
  memcpy(reserve.sockAddrBuffer(), &sin, sizeof sin);
  reinterpret_cast<sockaddr_in*>(reserve.sockAddrBuffer())->sin_family = AF_INET;
  reserve.setLength(int(sizeof sin));
  EXPECT_STREQ(reserve.endpointText(), "10.0.0.1::443");
}

TEST(IpInfoTest, LoopbackSocketEnds) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  io::IpInfo any(0, true, AF_INET);
  ASSERT_EQ(bind(listener, any.sockAddr(), socklen_t(any.sockAddrLen())), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The bind used port 0, so the port chosen by the kernel is known only from getsockname.
  io::IpInfo local(listener, true);
  EXPECT_TRUE(local.isLoopback());
  EXPECT_NE(local.port(), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Completes without an accept, because the kernel finishes the handshake for the listen queue;
  // one thread is enough.
  ASSERT_EQ(connect(client, local.sockAddr(), socklen_t(local.sockAddrLen())), 0);
  EXPECT_TRUE(io::IpInfo(client, false) == local);
  EXPECT_TRUE(io::IpInfo(client, true).isLoopback());
  try {
    // A listening socket has no peer, so getpeername fails.
    io::IpInfo(listener, false);
    ADD_FAILURE();
  } catch (plat::SystemException& e) {
    EXPECT_EQ(std::string(e.str()).rfind("getpeername", 0), 0u) << e.str();
  }
  close(client);
  close(listener);
}

// A message header over a control buffer.
struct Control {
  // Aligned for cmsghdr because the CMSG macros access the buffer through that type.
  alignas(cmsghdr) unsigned char buf[64] = {};
  msghdr msg{};
  // msg_control points into this same object, so a copy would still refer to the buffer of the
  // original.
  explicit Control(size_t len) {
    msg.msg_control = buf;
    msg.msg_controllen = len;
  }
};

TEST(IpInfoTest, PktInfoControlMessages) {
  EXPECT_EQ(io::PktInfo::controlSpace(AF_INET6), 40);
  EXPECT_EQ(io::PktInfo::controlSpace(AF_INET), 32);
  EXPECT_EQ(io::PktInfo::controlSpace(0), 0);

  Control none(0);
  io::PktInfo p;
  p.fromControl(none.msg);
  EXPECT_EQ(p.family(), 0);
  EXPECT_TRUE(p == io::PktInfo());

  // The interface index is kept for a link-local address, which is ambiguous without it, and
  // becomes 0 for a global one.
  struct {
    const char* addr;
    int index;
    int wantIndex;
  } v6[] = {{"fe80::1", 3, 3}, {"2001:db8::1", 3, 0}};
  for (auto& c : v6) {
    SCOPED_TRACE(c.addr);
    in6_pktinfo info{};
    inet_pton(AF_INET6, c.addr, &info.ipi6_addr);
    info.ipi6_ifindex = unsigned(c.index);
    io::PktInfo got;
    got.set(AF_INET6, &info, int(sizeof info));
    Control out(40);
    got.toControl(out.msg);
    ASSERT_EQ(out.msg.msg_controllen, 40u);
    cmsghdr* cm = CMSG_FIRSTHDR(&out.msg);
    // 16 header bytes and 20 data bytes make 36; padding to a multiple of 8 gives the 40 of
    // controlSpace. For IPv4, 16 + 12 = 28 becomes 32.
    EXPECT_EQ(cm->cmsg_len, 36u);
    EXPECT_EQ(cm->cmsg_level, IPPROTO_IPV6);
    EXPECT_EQ(cm->cmsg_type, IPV6_PKTINFO);
    in6_pktinfo sent;
    memcpy(&sent, CMSG_DATA(cm), sizeof sent);
    EXPECT_EQ(int(sent.ipi6_ifindex), c.wantIndex);
    EXPECT_EQ(memcmp(&sent.ipi6_addr, &info.ipi6_addr, 16), 0);

    // Read back as if received.
    io::PktInfo back;
    back.fromControl(out.msg);
    EXPECT_EQ(back.family(), AF_INET6);
    io::IpInfo from(back, 99);
    EXPECT_EQ(from.port(), 99);
    EXPECT_EQ(from.scopeId(), unsigned(c.wantIndex));
  }

  in_pktinfo info4{};
  info4.ipi_ifindex = 2;
  inet_pton(AF_INET, "192.0.2.9", &info4.ipi_addr);
  inet_pton(AF_INET, "192.0.2.1", &info4.ipi_spec_dst);
  io::PktInfo got4;
  got4.set(AF_INET, &info4, int(sizeof info4));
  int len = 0;
  const unsigned char* bin = got4.binaryAddress(&len);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(memcmp(bin, &info4.ipi_addr, 4), 0);
  EXPECT_STREQ(io::IpInfo(got4, 5).endpointText(), "192.0.2.9::5");
  Control out4(32);
  got4.toControl(out4.msg);
  ASSERT_EQ(out4.msg.msg_controllen, 32u);
  in_pktinfo sent4;
  memcpy(&sent4, CMSG_DATA(CMSG_FIRSTHDR(&out4.msg)), sizeof sent4);
  EXPECT_EQ(sent4.ipi_ifindex, 0);
  EXPECT_EQ(sent4.ipi_spec_dst.s_addr, info4.ipi_addr.s_addr);
  EXPECT_EQ(sent4.ipi_addr.s_addr, 0u);

  // Too little room: nothing is written.
  Control small(20);
  got4.toControl(small.msg);
  EXPECT_EQ(small.msg.msg_controllen, 0u);

  io::PktInfo other4;
  info4.ipi_ifindex = 5;
  other4.set(AF_INET, &info4, int(sizeof info4));
  EXPECT_FALSE(got4 == other4);
}

TEST(IpInfoDeathTest, PktInfoWithoutAddress) {
  io::PktInfo none;
  // The assertion ends the process, so the macro runs the call in a child process and matches its
  // error output.
  EXPECT_DEATH(none.binaryAddress(nullptr), "family_ == 2");
}

TEST(IpInfoTest, PktInfoOnLoopbackUdp) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  io::IpInfo lo(0, true, AF_INET);
  ASSERT_EQ(bind(fd, lo.sockAddr(), socklen_t(lo.sockAddrLen())), 0);
  EXPECT_FALSE(io::PktInfo::isEnabled(fd, AF_INET));
  io::PktInfo::setEnabled(fd, AF_INET, 1);
  EXPECT_TRUE(io::PktInfo::isEnabled(fd, AF_INET));
  EXPECT_FALSE(io::PktInfo::isEnabled(fd, 0));
  io::IpInfo self(fd, true);
  // The socket sends to its own address; the option was switched on first so that the datagram
  // arrives with packet information.
  ASSERT_EQ(sendto(fd, "x", 1, 0, self.sockAddr(), socklen_t(self.sockAddrLen())), 1);
  char data[4];
  iovec iov = {data, sizeof data};
  Control ctl(64);
  ctl.msg.msg_iov = &iov;
  ctl.msg.msg_iovlen = 1;
  ASSERT_EQ(recvmsg(fd, &ctl.msg, 0), 1);
  io::PktInfo got;
  got.fromControl(ctl.msg);
  ASSERT_EQ(got.family(), AF_INET);
  EXPECT_TRUE(io::IpInfo(got, 1).isLoopback());
  close(fd);
  // The descriptor is closed by now, so the system call fails and must throw instead of returning
  // false.
  EXPECT_THROW(io::PktInfo::isEnabled(fd, AF_INET), plat::SystemException);
}

}  // namespace
