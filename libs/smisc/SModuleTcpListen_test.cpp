/*
 * Runs the TCP listener module, and in places the UDP one, on a real event loop with loopback
 * sockets. SetUp() only picks a port and writes parameters; a test prepares its own conditions and
 * then calls join(), which brings up the modules, so a port must be occupied or a setting changed
 * before that call. Client connections arrive at the acceptor while the loop runs, and failures
 * are read back as status events after updateStatus(). Waits are bounded polling loops, since
 * accepting, retrying and closing all happen inside the loop.
 */
#include "libs/smisc/SModuleTcpListen.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/TcpListener.h"
#include "kqcore/base/io/TcpTestUtil_test.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/smisc/ListenTestCore_test.h"

namespace smisc::test {
namespace {

class TcpListenTest : public ListenTest {
 protected:
  // Loopback only: nothing here listens beyond the machine.
  void SetUp() override {
    port = tcptest::freePort();
    ASSERT_GT(port, 0);
    set(rfbPortParam(), std::to_string(port).c_str());
    set(localhostOnlyParam(), "1");
  }
  // A listening socket on 127.0.0.1:port, or -1.
  int holdPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    io::IpInfo a(port, true, AF_INET);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // On Linux, two sockets with SO_REUSEADDR may bind the same port as long as neither listens,
    // so the holder has to listen as well to cause a dependable conflict. The caller owns the
    // returned descriptor.
    if (::bind(fd, a.sockAddr(), socklen_t(a.sockAddrLen())) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Runs the loop until the acceptor holds `count` transports.
  bool acceptedCount(size_t count) {
    for (int i = 0; i < 400 && acceptor.accepted.size() < count; i++) loop.processEvents(50);
    return acceptor.accepted.size() == count;
  }
  int port = 0;
};

TEST_F(TcpListenTest, AcceptedTransportsReachTheCoreMarkedIncoming) {
  join();
  SModuleTcpListen* tcp = module<SModuleTcpListen>();
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->listener().port(), port);
  int fd = tcptest::connectTo(io::IpInfo("127.0.0.1", port));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(acceptedCount(1));
  EXPECT_TRUE(acceptor.accepted[0]->hasFlag("incoming"));
  ::close(fd);
  updateStatus();
  EXPECT_EQ(events.findNode("TcpListenErr"), nullptr);
}

TEST_F(TcpListenTest, PortHeldElsewhereRaisesTheEventUntilItIsFree) {
  // Held before join(), so that the module's very first listen attempt meets the conflict.
  int holder = holdPort();
  ASSERT_GE(holder, 0);
  join();
  updateStatus();
  EXPECT_EQ(event("TcpListenErr", "title"),
            "Port conflict preventing direct TVQ connections over TCP");
  EXPECT_EQ(event("TcpListenErr", "resolver"), "connections");
  EXPECT_EQ(event("TcpListenErr", "recovery"), "3");
  EXPECT_EQ(events.findNode("TcpListenErr")->getOrder(), 2u);
  // The stored failure is reported again by each refresh.
  updateStatus();
  EXPECT_NE(events.findNode("TcpListenErr"), nullptr);

  // Nothing refreshes the status here: the module retries by itself and
  // asks the core for a refresh once it listens.
  ::close(holder);
  // Taken once the port is free, so the increase checked below shows the refresh that follows a
  // successful retry; the loop has to run past kRetryMs (3000) to get there.
  int before = core.statusUpdates;
  SModuleTcpListen* tcp = module<SModuleTcpListen>();
  for (int i = 0; i < 300 && !tcp->listener().getListeners(); i++) loop.processEvents(50);
  ASSERT_TRUE(tcp->listener().getListeners());
  EXPECT_GT(core.statusUpdates, before);
  updateStatus();
  EXPECT_EQ(events.findNode("TcpListenErr"), nullptr);
  int fd = tcptest::connectTo(io::IpInfo("127.0.0.1", port));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(acceptedCount(1));
  ::close(fd);
}

TEST_F(TcpListenTest, ConfigurationFaultsBecomeEventsOrNothing) {
  const struct {
    const char* name;
    const char* value;
    bool bindAddresses;
    const char* title;
  } cases[] = {
      {"IpListenAddresses", "notanaddress,127.0.0.1", true,
       "Cannot listen for direct TVQ connections over TCP"},
      {"AllowIpListenRfb", "0", false, "<none>"},
      {"IpListenProtocols", "UDP", false, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(localhostOnlyParam(), "0");
    set(*plat::Configuration::global().get(c.name), c.value);
    join();
    updateStatus();
    EXPECT_EQ(event("TcpListenErr", "title"), c.title);
    if (c.bindAddresses) {
      EXPECT_EQ(event("TcpListenErr", "description"),
                "The IpListenAddresses parameter contains a value that is not an IP address.");
    }
    // Both listeners are given the same address list, so the bad entry raises both events. The
    // other two cases switch listening off or leave only UDP, and neither counts as a failure.
    EXPECT_EQ(events.findNode("UdpListenErr") != nullptr, c.bindAddresses);
    EXPECT_FALSE(module<SModuleTcpListen>()->listener().getListeners());
    mgr.addCore(&core, false);
    plat::Configuration::global().get(c.name)->resetToDefault(false);
  }
}

// Given an address list, both listeners start on it: nothing listens on
// every address, not even until the bind-to-address module is made.
TEST_F(TcpListenTest, TheAddressListAppliesFromTheFirstListen) {
  os::TestLogCapture::Route route("TcpListenerManager:oscap:100,UdpListener:oscap:100");
  set(localhostOnlyParam(), "0");
  set(ipListenAddressesParam(), "127.0.0.1");
  join();
  std::string log;
  for (const std::string& l : os::TestLogCapture::instance().lines()) log += l + "\n";
  EXPECT_EQ(os::TestLogCapture::instance().count("listening on 127.0.0.1::" + std::to_string(port)),
            2)
      << log;
  // The TCP and UDP lines counted above are all there are, so neither listener started on another
  // address first; with the zero below, neither was restarted either.
  EXPECT_EQ(os::TestLogCapture::instance().count(": listening on"), 2) << log;
  EXPECT_EQ(os::TestLogCapture::instance().count("stopping listening"), 0) << log;
  for (auto addresses : {module<SModuleTcpListen>()->listeningAddresses(),
                         module<SModuleUdpListen>()->listeningAddresses()}) {
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_STREQ(addresses[0].c_str(), "127.0.0.1");
  }
  // Nor on the way out, as the core leaves.
  mgr.addCore(&core, false);
  log.clear();
  for (const std::string& l : os::TestLogCapture::instance().lines()) log += l + "\n";
  // The capture keeps the earlier lines, so 2 still means the two starts from join() and no new
  // one during removal.
  EXPECT_EQ(os::TestLogCapture::instance().count(": listening on"), 2) << log;
  EXPECT_EQ(os::TestLogCapture::instance().count("stopping listening on 127.0.0.1::"), 2) << log;
}

// A bad client filter is logged; the other settings still apply and
// nothing throws into the core.
TEST_F(TcpListenTest, BadClientFilterDoesNotStopTheOtherSettings) {
  set(svr::ipClientAddressesParam(), "+nonsense/99");
  // The rejected filter text must not surface as an exception here. The filter is the first step
  // of configChanged(), so the port and loopback checks below show that the later steps still ran.
  EXPECT_NO_THROW(join());
  SModuleTcpListen* tcp = module<SModuleTcpListen>();
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->listener().port(), port);
  EXPECT_TRUE(tcp->listener().loopbackOnly());
  EXPECT_NO_THROW(configChanged());
}

TEST_F(TcpListenTest, TransportsWithoutAServerAreClosed) {
  core.acceptor = nullptr;
  join();
  // The kernel completes the connection before the module sees it, so connecting succeeds even
  // here and the close shows only once the loop has run.
  int fd = tcptest::connectTo(io::IpInfo("127.0.0.1", port));
  ASSERT_GE(fd, 0);
  bool closed = false;
  for (int i = 0; i < 400 && !closed; i++) {
    loop.processEvents(50);
    closed = tcptest::peerClosed(fd);
  }
  EXPECT_TRUE(closed);
  ::close(fd);
}

// A viewer's SCTP association over UDP reaches the core, without the
// "incoming" mark of TCP transports.
TEST_F(TcpListenTest, SctpAssociationsOverUdpReachTheCore) {
  join();
  SModuleUdpListen* udp = module<SModuleUdpListen>();
  ASSERT_NE(udp, nullptr);
  ASSERT_GT(udp->listener().socketCount(), 0);
  plat::SharedPtr<io::UdpDgram> sock(new io::UdpDgram(AF_INET, 0));
  sock->connectTo(io::IpInfo("127.0.0.1", port));
  plat::SharedPtr<io::PortDgramSwitch> sw(
      new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(sock), nullptr));
  io::SctpConnector connector(plat::SharedPtr<io::DgramSwitch>(sw), 4321, 9899);
  struct Result : io::IoConnected {
    void connected(io::IoConnector*, io::Io* i) override { io = i; }
    void connectFailed(io::IoConnector*, const plat::Exception& e) override { error = e.str(); }
    io::Io* io = nullptr;
    std::string error;
  } result;
  connector.start(&result);
  ASSERT_TRUE(acceptedCount(1));
  // The server side can accept before the client's own callback has run, so the loop continues
  // until either callback has filled in result.
  for (int i = 0; i < 100 && !result.io && result.error.empty(); i++) loop.processEvents(20);
  ASSERT_NE(result.io, nullptr) << result.error;
  EXPECT_FALSE(acceptor.accepted[0]->hasFlag("incoming"));
  EXPECT_EQ(udp->listener().peerCount(), 1);
  result.io->shutdown(false, false);
  // Lets the shutdown be processed while the connector, the sockets and result still exist.
  for (int i = 0; i < 10; i++) loop.processEvents(10);
}

}  // namespace
}  // namespace smisc::test
