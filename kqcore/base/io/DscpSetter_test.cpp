#include "kqcore/base/io/DscpSetter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {
namespace {

int tosOf(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &len);
  return v;
}

int trafficClass(const UdpDgram& d, int family) {
  int v = -1;
  socklen_t len = sizeof v;
  if (family == AF_INET)
    getsockopt(d.fd, IPPROTO_IP, IP_TOS, &v, &len);
  else
    getsockopt(d.fd, IPPROTO_IPV6, IPV6_TCLASS, &v, &len);
  return v;
}

TEST(DscpSetterTest, MarksSocketsMadeAfterEachChange) {
  plat::IntParameter& dscp = dscpParam();
  EXPECT_STREQ(dscp.getName(), "Dscp");
  EXPECT_STREQ(dscp.getLocDesc(), "io_dscp_param");
  EXPECT_FALSE(dscp.setParam("64", plat::kPriorityPreference));

  dscp.setParam("10", plat::kPriorityPreference);
  {
    // The value held when the setter is made is applied at once.
    DscpSetter setter;
    EXPECT_EQ(dscpValue(), 10);
    dscp.setParam("46", plat::kPriorityPreference);
    EXPECT_EQ(dscpValue(), 46);
    UdpDgram v4(AF_INET, 0), v6(AF_INET6, 0);
    EXPECT_EQ(trafficClass(v4, AF_INET), 184);
    EXPECT_EQ(trafficClass(v6, AF_INET6), 184);

    // TCP: connections the server accepts are marked.
    IpInfo loopback(0, true, AF_INET);
    int listenFd = createTcpListenSocket(loopback);
    listenTcpSocket(listenFd);
    int client = createTcpConnectedSocket(IpInfo(listenFd, true), true);
    int accepted = acceptTcpSocket(listenFd);
    EXPECT_EQ(tosOf(accepted), 184);
    for (int fd : {accepted, client, listenFd}) close(fd);

    // A policy value wins; removing it goes back to the preference.
    dscp.setParam("8", plat::kPriorityPolicy);
    EXPECT_EQ(dscpValue(), 8);
    dscp.unsetParam(plat::kPriorityPolicy, true);
    EXPECT_EQ(dscpValue(), 46);

    dscp.setParam("0", plat::kPriorityPreference);
    UdpDgram later(AF_INET, 0);
    EXPECT_EQ(trafficClass(later, AF_INET), 0);
    EXPECT_EQ(trafficClass(v4, AF_INET), 184);  // existing sockets keep theirs
  }
  // Without a setter, changes no longer reach the sockets.
  dscp.setParam("20", plat::kPriorityPreference);
  EXPECT_EQ(dscpValue(), 0);
  dscp.unsetParam(plat::kPriorityPreference, true);
}

}  // namespace
}  // namespace io
