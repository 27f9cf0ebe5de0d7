// The server program advertises itself: another host on the link sees its
// TCP and UDP services on its port, also after the daemon was restarted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/zeroconf/AvahiLink_test.h"

namespace qorSvr {
namespace {

// How often the server logged a registration.
size_t registrations(const RunProgram& run) {
  std::string err = run.err();
  size_t n = 0;
  for (size_t at = err.find("Registered \""); at != std::string::npos;
       at = err.find("Registered \"", at + 1))
    ++n;
  return n;
}

bool waitRegistrations(const RunProgram& run, size_t count) {
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    if (registrations(run) >= count) return true;
    sleepMs(20);
  }
  return false;
}

TEST(ServeZeroconfTest, ServerIsSeenAcrossTheLinkAndAgainAfterTheDaemonReturns) {
  // Before anything else: the test moves into its own namespaces.
  zeroconf::test::AvahiLink link;
  if (!link.ok()) GTEST_SKIP() << link.whyNot();
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  int rfbPort = freePort();
  ASSERT_GT(rfbPort, 0);
  Server server(x, {"StartUI=0", "localhost=0"}, rfbPort, {"SecurityTypes=None"}, {},
                {{"DBUS_SYSTEM_BUS_ADDRESS", link.local().busAddress()}});
  std::string port = ";" + std::to_string(server.port()) + ";";
  EXPECT_TRUE(link.waitSeen("_rfb._tcp", port)) << link.lastSeen() << server.run.err();
  EXPECT_TRUE(link.waitSeen("_rfb._udp", port)) << link.lastSeen() << server.run.err();
  ASSERT_TRUE(waitRegistrations(server.run, 2)) << server.run.err();

  link.local().stopDaemon();
  ASSERT_EQ(link.local().startDaemon(), "");
  EXPECT_TRUE(waitRegistrations(server.run, 4)) << server.run.err();
  EXPECT_TRUE(link.waitSeen("_rfb._udp", port)) << link.lastSeen() << server.run.err();
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

}  // namespace
}  // namespace qorSvr
