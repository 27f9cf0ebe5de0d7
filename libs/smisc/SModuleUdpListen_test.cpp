#include "libs/smisc/SModuleUdpListen.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "kqcore/base/io/TcpTestUtil_test.h"
#include "kqcore/base/io/UdpDgram.h"
#include "libs/smisc/ListenTestCore_test.h"

namespace smisc::test {
namespace {

// A connection transfer takes a viewer's address pair along on a socket of
// its own bound to the listener's address; one that does not ask to share
// the port is still refused.
TEST_F(ListenTest, TheUdpPortTakesATransfersSocketBesideItAndNoOtherOne) {
  int port = tcptest::freePort();
  ASSERT_GT(port, 0);
  set(rfbPortParam(), std::to_string(port).c_str());
  set(localhostOnlyParam(), "1");
  join();
  SModuleUdpListen* udp = module<SModuleUdpListen>();
  ASSERT_NE(udp, nullptr);
  ASSERT_GT(udp->listener().socketCount(), 0);
  const io::IpInfo address("127.0.0.1", port);
  EXPECT_NO_THROW(io::UdpDgram beside(address, true));
  try {
    io::UdpDgram other(address, false);
    ADD_FAILURE() << "bound without sharing";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), EADDRINUSE);
  }
}

}  // namespace
}  // namespace smisc::test
