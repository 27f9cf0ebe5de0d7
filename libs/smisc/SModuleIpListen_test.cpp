/*
 * Tests the default port of a display number and the shared IP listen module, with fake listeners
 * in place of real sockets. The fixture adds a core with the TCP and UDP features switched off,
 * and each test registers fakes, changes parameters, refreshes the status and reads the resulting
 * nodes and events back. The fakes live in the fixture and must outlast the module, which keeps
 * pointers to them and calls them as it goes.
 */
#include "libs/smisc/SModuleIpListen.h"

#include <gtest/gtest.h>

#include <deque>

#include "libs/smisc/ListenTestCore_test.h"

namespace smisc::test {
namespace {

TEST(IpListenPortTest, DisplayNumbersMapToPorts) {
  // Displays 0 to 99 add to 5900. From 100 on, the expected ports follow 6900 + n + 100 * (n /
  // 100) in whole numbers: 350 gives 6900 + 350 + 300 = 7550. Where that passes 65535 the answer
  // is -1, and the largest 32-bit number checks that the sum does not wrap round to a valid port.
  const struct {
    uint32_t display;
    int port;
  } cases[] = {{0, 5900},   {99, 5999},   {100, 7100}, {199, 7199},      {200, 7300},
               {350, 7550}, {1000, 8900}, {60000, -1}, {4294967295u, -1}};
  for (const auto& c : cases) EXPECT_EQ(defaultRfbPort(c.display), c.port) << c.display;
}

// A listener that answers what the test says.
struct FakeListener : SModuleIpListen::IpListener {
  FakeListener(const char* name, std::vector<plat::String> addresses, bool undetermined = false)
      : name(name), addresses(std::move(addresses)), undetermined(undetermined) {}
  const char* protocolName() override { return name; }
  // Counts calls, which shows whether a listener registered twice is asked twice.
  void ensureListening() override { ensured++; }
  std::vector<plat::String> listeningAddresses() override { return addresses; }
  bool addressesUndetermined() override { return undetermined; }
  void ipListenDestroyed() override { told = true; }
  const char* name;
  std::vector<plat::String> addresses;
  bool undetermined;
  int ensured = 0;
  bool told = false;
};

std::vector<plat::String> texts(std::initializer_list<const char*> list) {
  std::vector<plat::String> out;
  for (const char* t : list) out.emplace_back(t);
  return out;
}

class IpListenModuleTest : public ListenTest {
 protected:
  IpListenModuleTest() {
    // Everything is switched on first and the two protocols off again before the core is added, so
    // their modules are never made for it.
    mgr.setAllEnabled(true);
    // Only the IP listen module: the listeners here are fakes.
    mgr.enable("TcpListen", false);
    mgr.enable("UdpListen", false);
    mgr.addCore(&core, true);
    mod = module<SModuleIpListen>();
  }
  // The module goes while the fakes still exist.
  ~IpListenModuleTest() override { mgr.addCore(&core, false); }
  // Registered with the module.
  FakeListener& fake(const char* name, std::vector<plat::String> addresses,
                     bool undetermined = false) {
    FakeListener& f = fakes.emplace_back(name, std::move(addresses), undetermined);
    mod->registerListener(&f, true);
    return f;
  }
  SModuleIpListen* mod = nullptr;
  // A deque, because adding at its end leaves the existing elements where they are; the module's
  // pointers and the references returned by fake() would not survive a growing vector.
  std::deque<FakeListener> fakes;
};

TEST_F(IpListenModuleTest, PortFollowsProtocolsSwitchAndInstance) {
  ASSERT_NE(mod, nullptr);
  // Both names are present although the two features are disabled: they are collected when the
  // features are built, not when they are enabled.
  EXPECT_STREQ(ipListenProtocolsParam().c_str(), "TCP,UDP");
  FakeListener& tcp = fake("TCP", {});
  FakeListener& udp = fake("UDP", {});
  // The rows cover blanks around names, a protocol left out, a name in the wrong case, the switch
  // off, port 0, and instance 2, which adds 2000. The last column asks without a listener and so
  // ignores the protocol list.
  const struct {
    const char* protocols;
    const char* allow;
    const char* port;
    uint32_t instance;
    int tcpPort, udpPort, anyPort;
  } cases[] = {
      {"TCP,UDP", "1", "5901", 0, 5901, 5901, 5901},
      {" UDP ,\tTCP\r\n", "1", "5901", 0, 5901, 5901, 5901},
      {"TCP", "1", "5901", 0, 5901, 0, 5901},
      {"tcp", "1", "5901", 0, 0, 0, 5901},
      {"TCP,UDP", "0", "5901", 0, 0, 0, 0},
      {"TCP,UDP", "1", "0", 0, 0, 0, 0},
      {"TCP,UDP", "1", "5901", 2, 7901, 7901, 7901},
  };
  for (const auto& c : cases) {
    set(ipListenProtocolsParam(), c.protocols);
    set(allowIpListenRfbParam(), c.allow);
    set(rfbPortParam(), c.port);
    core.instance = c.instance;
    EXPECT_EQ(mod->getRfbPort(&tcp), c.tcpPort) << c.protocols << c.allow << c.port;
    EXPECT_EQ(mod->getRfbPort(&udp), c.udpPort) << c.protocols << c.allow << c.port;
    EXPECT_EQ(mod->getRfbPort(nullptr), c.anyPort) << c.protocols << c.allow << c.port;
  }
}

TEST_F(IpListenModuleTest, EndpointsOfTheConnectNodes) {
  const struct {
    const char* address;
    int port;
    const char* shown;
  } cases[] = {{"192.0.2.7", 5900, "192.0.2.7"},
               {"192.0.2.7", 5901, "192.0.2.7:1"},
               {"192.0.2.7", 6100, "192.0.2.7::6100"},
               {"2001:db8::1", 5902, "[2001:db8::1]:2"}};
  for (const auto& c : cases) {
    FakeListener& l = fake("TCP", texts({c.address}));
    set(rfbPortParam(), std::to_string(c.port).c_str());
    mod->updateStatus(&core);
    EXPECT_EQ(text("Dlg/Conn/IpListen"), c.shown);
    EXPECT_EQ(text("Dlg/ConnOther/Ip1"), c.shown);
    // Without this the first fake's address would stay at the front of the list and be shown in
    // every later case.
    mod->registerListener(&l, false);
  }
}

TEST_F(IpListenModuleTest, StatusNodesListEveryAddressButOnlyFiveConnectNodes) {
  FakeListener& tcp = fake("TCP", texts({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  FakeListener& udp = fake("UDP", texts({"10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}));
  // A second registration must change nothing; the count of 1 below would be 2 if the listener
  // were listed twice.
  mod->registerListener(&tcp, true);
  set(localhostOnlyParam(), "1");  // keeps the order
  mod->updateStatus(&core);
  EXPECT_EQ(tcp.ensured, 1);
  EXPECT_EQ(udp.ensured, 1);
  EXPECT_EQ(text("Dgn/Network/RfbPort"), "RFB port: 5900");
  EXPECT_EQ(text("Dgn/Network/Address"),
            "Addresses: 10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5, 10.0.0.6, 10.0.0.7");
  EXPECT_EQ(text("Dlg/ConnOther/Ip5"), "10.0.0.5");
  EXPECT_EQ(text("Dlg/ConnOther/Ip6"), "<none>");
  EXPECT_EQ(events.findNode("NoIpAddress"), nullptr);

  score::SModule::Attributes attrs;
  mod->queryStatus("", attrs);
  EXPECT_EQ(attrs["IpListenAddr"], "10.0.0.1");

  // Switched off: the port node gives way, the connect nodes go with the
  // addresses.
  set(allowIpListenRfbParam(), "0");
  // The fakes do not react to the port, so the test empties their addresses as real listeners
  // would on closing.
  tcp.addresses.clear();
  udp.addresses.clear();
  mod->updateStatus(&core);
  EXPECT_EQ(text("Dgn/Network/IpDisabled"), "IP listening disabled");
  EXPECT_EQ(text("Dgn/Network/RfbPort"), "<none>");
  EXPECT_EQ(text("Dlg/Conn/IpListen"), "<none>");
  EXPECT_EQ(text("Dlg/ConnOther/Ip1"), "<none>");
  attrs.clear();
  mod->queryStatus("", attrs);
  EXPECT_EQ(attrs.count("IpListenAddr"), 0u);
}

TEST_F(IpListenModuleTest, UnnamedAddressesRaiseAnInfoEventUntilNamed) {
  FakeListener& l = fake("TCP", {}, true);
  mod->updateStatus(&core);
  EXPECT_EQ(text("Dgn/Network/Address"), "Addresses: Unable to determine address");
  EXPECT_EQ(event("NoIpAddress", "title"), "IP addresses cannot be determined");
  EXPECT_EQ(events.findNode("NoIpAddress")->getOrder(), 0u);
  l.undetermined = false;
  mod->updateStatus(&core);
  EXPECT_EQ(events.findNode("NoIpAddress"), nullptr);
}

TEST_F(IpListenModuleTest, MissingParentsLeaveNodesOutWithoutFailing) {
  // Takes away the parent nodes, so each publish finds no parent and leaves its node out.
  coreStatus.clear();
  fake("TCP", texts({"10.0.0.1"}));
  EXPECT_NO_THROW(mod->updateStatus(&core));
  EXPECT_EQ(info.findNode("Dgn"), nullptr);
}

TEST_F(IpListenModuleTest, LeavingTakesTheNodesAlong) {
  // Names an address and also reports it as undetermined, so that connect nodes and the event both
  // exist before the module leaves.
  FakeListener& l = fake("TCP", texts({"10.0.0.1"}), true);
  mod->updateStatus(&core);
  ASSERT_NE(info.findNode("Dgn/Network/RfbPort"), nullptr);
  // Destroys the module, so `mod` must not be used after this line.
  mgr.enable("IpListen", false);
  EXPECT_EQ(module<SModuleIpListen>(), nullptr);
  EXPECT_EQ(info.findNode("Dgn/Network/RfbPort"), nullptr);
  EXPECT_EQ(info.findNode("Dlg/Conn/IpListen"), nullptr);
  // The parent belongs to another owner and has to survive.
  EXPECT_NE(info.findNode("Dgn/Network"), nullptr);
  EXPECT_EQ(events.findNode("NoIpAddress"), nullptr);
  EXPECT_TRUE(l.told);
}

}  // namespace
}  // namespace smisc::test
