// The registrations and the feature against real daemons, checked from the
// far end of a link.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "libs/smisc/ListenTestCore_test.h"
#include "libs/zeroconf/Avahi/AvahiRegistration.h"
#include "libs/zeroconf/AvahiLink_test.h"
#include "libs/zeroconf/SModuleZeroconf.h"
#include "libs/zeroconf/ZeroconfCommon.h"

namespace zeroconf {
namespace {

// Each runUntil gets this limit: 60000 ms, the same minute that AvahiLink::waitSeen allows.
constexpr int kWaitMs = 60000;

// The callback that registrations need when a test builds them itself, without the module's
// helpers. As a fixture member it outlives them, since they are locals of the test body.
struct Owner : ZcRegistration::Callback {
  void registrationChanged(ZcRegistration*) override { ++changes; }
  int changes = 0;
};

// The link can be made once per process, so a second test in the same process is skipped in SetUp,
// not failed.
class AvahiDaemonTest : public smisc::test::ListenTest {
 protected:
  void SetUp() override {
    // Asked before the link is made, because making it moves the process into new namespaces for
    // good.
    if (!avahiLibraryAvailable()) GTEST_SKIP() << "no Avahi client library";
    link = std::make_unique<test::AvahiLink>();
    if (!link->ok()) GTEST_SKIP() << link->whyNot();
  }
  void TearDown() override {
    // Deregistered while the daemons still run.
    mgr.addCore(&core, false);
    // Stops both sites. TearDown also follows a skipped SetUp, when link may still be null; the
    // reset then does nothing.
    link.reset();
  }
  // Waits by running the event loop, which the registrations need to make progress; a plain sleep
  // would stall them. link->waitSeen does block the loop, but by then the local daemon holds the
  // service and answers the network itself.
  bool runUntil(const std::function<bool()>& done) { return iotest::runUntil(loop, done, kWaitMs); }
  std::unique_ptr<AvahiRegistration> make(const char* name, const char* type, uint32_t port) {
    return std::make_unique<AvahiRegistration>(&owner, name, type, nullptr, nullptr, port);
  }

  Owner owner;
  std::unique_ptr<test::AvahiLink> link;
};

TEST_F(AvahiDaemonTest, FeatureAdvertisesBothListenersAcrossTheLink) {
  // No pointer is kept, since the manager deletes its features. The feature uses both listener
  // pointers unchecked, so the two finds must succeed.
  new SFeatureZeroconf(&mgr, dynamic_cast<score::SFeature*>(mgr.findFeature("TcpListen")),
                       dynamic_cast<score::SFeature*>(mgr.findFeature("UdpListen")));
  set(smisc::rfbPortParam(), "5931");
  join();
  auto* zc = module<SModuleZeroconf>();
  ASSERT_TRUE(zc);
  // A helper has no registration while there is nothing to advertise, hence the null test before
  // state().
  auto registered = [](ZcRegHelper& h) {
    return h.registration() && h.registration()->state() == ZcRegistration::kRegistered;
  };
  // The records are built from the requested name. That fits because nothing else on this private
  // link could claim it and force an alternative one.
  std::string name = zc->serviceName();
  std::string tcpRecord = makeMdnsRecordName(name.c_str(), "_rfb._tcp", "local").c_str();
  std::string udpRecord = makeMdnsRecordName(name.c_str(), "_rfb._udp", "local").c_str();
  // The status follows the registrations' reports.
  ASSERT_TRUE(runUntil([&] {
    return text("Dgn/Zeroconf/TCP") == tcpRecord && text("Dgn/Zeroconf/UDP") == udpRecord;
  })) << text("Dgn/Zeroconf/TCP")
      << " " << text("Dgn/Zeroconf/UDP");
  EXPECT_TRUE(registered(zc->tcpHelper()) && registered(zc->udpHelper()));
  EXPECT_EQ(event("Zeroconf", "title"), "<none>");
  EXPECT_EQ(text("Dlg/ConnOther/Zeroconf"), "Computer is shared as '" + name + "'");
  // Seen by the other host with the listeners' port.
  EXPECT_TRUE(link->waitSeen("_rfb._tcp", ";_rfb._tcp;local;kqzclocal.local;")) << link->lastSeen();
  // The semicolons are the field separators of the browse output, so the port matches as a whole
  // field: 15931 would not pass for 5931.
  EXPECT_TRUE(link->waitSeen("_rfb._tcp", ";5931;")) << link->lastSeen();
  EXPECT_TRUE(link->waitSeen("_rfb._udp", ";5931;")) << link->lastSeen();

  // The daemon goes: both helpers wait for it and say so.
  link->local().stopDaemon();
  ASSERT_TRUE(runUntil([&] {
    return text("Dgn/Zeroconf/TCP") == "Zeroconf daemon not running (TCP)" &&
           text("Dgn/Zeroconf/UDP") == "Zeroconf daemon not running (UDP)";
  }));
  EXPECT_EQ(zc->tcpHelper().error(), kDnssdServiceNotRunning);
  // The registration object is kept while it waits. That is what lets it register again below
  // without a new one from the helper.
  EXPECT_EQ(zc->tcpHelper().registration()->state(), ZcRegistration::kWaiting);
  EXPECT_EQ(text("Dgn/Zeroconf/TCP"), "Zeroconf daemon not running (TCP)");
  EXPECT_EQ(text("Dgn/Zeroconf/UDP"), "Zeroconf daemon not running (UDP)");
  EXPECT_EQ(event("Zeroconf", "title"), "Service discovery daemon not running");

  // It comes back: registered again without the module doing anything.
  ASSERT_EQ(link->local().startDaemon(), "");
  ASSERT_TRUE(runUntil([&] {
    return text("Dgn/Zeroconf/TCP") == tcpRecord && text("Dgn/Zeroconf/UDP") == udpRecord;
  }));
  EXPECT_EQ(event("Zeroconf", "title"), "<none>");
  EXPECT_TRUE(link->waitSeen("_rfb._udp", ";5931;")) << link->lastSeen();
}

// What is advertised follows the listeners: nothing while they serve only
// this host, a new registration for a new port, none once they stop serving
// other hosts, and no module at all without the UDP listener.
TEST_F(AvahiDaemonTest, RegistrationFollowsTheListeners) {
  new SFeatureZeroconf(&mgr, dynamic_cast<score::SFeature*>(mgr.findFeature("TcpListen")),
                       dynamic_cast<score::SFeature*>(mgr.findFeature("UdpListen")));
  set(smisc::rfbPortParam(), "5951");
  set(smisc::localhostOnlyParam(), "1");
  join();
  auto* zc = module<SModuleZeroconf>();
  ASSERT_TRUE(zc);
  // With the port handed over and no retry armed, the helper has finished deciding. A null
  // registration after that means "not advertised", not "not yet".
  auto settled = [](ZcRegHelper& h, uint32_t port) {
    return h.port() == port && !h.retryTimer().isArmed();
  };
  ASSERT_TRUE(
      runUntil([&] { return settled(zc->tcpHelper(), 5951) && settled(zc->udpHelper(), 5951); }));
  for (ZcRegHelper* h : {&zc->tcpHelper(), &zc->udpHelper()}) {
    EXPECT_FALSE(h->listening());
    EXPECT_EQ(h->registration(), nullptr);
  }

  // Compares the registration's own port, not the helper's, so one still registered on 5951 cannot
  // satisfy the wait for 5952.
  auto registeredOn = [](ZcRegHelper& h, uint32_t port) {
    return h.registration() && h.registration()->port() == port &&
           h.registration()->state() == ZcRegistration::kRegistered;
  };
  set(smisc::localhostOnlyParam(), "0");
  configChanged();
  ASSERT_TRUE(runUntil(
      [&] { return registeredOn(zc->tcpHelper(), 5951) && registeredOn(zc->udpHelper(), 5951); }));

  set(smisc::rfbPortParam(), "5952");
  configChanged();
  ASSERT_TRUE(runUntil(
      [&] { return registeredOn(zc->tcpHelper(), 5952) && registeredOn(zc->udpHelper(), 5952); }));
  EXPECT_TRUE(link->waitSeen("_rfb._tcp", ";5952;")) << link->lastSeen();

  set(smisc::localhostOnlyParam(), "1");
  configChanged();
  ASSERT_TRUE(
      runUntil([&] { return !zc->tcpHelper().registration() && !zc->udpHelper().registration(); }));
  // Waited for separately: the text goes when the module rebuilds its status, which need not be
  // the moment the registrations go.
  ASSERT_TRUE(runUntil([&] { return text("Dgn/Zeroconf/TCP") == "<none>"; }));
  EXPECT_EQ(text("Dgn/Zeroconf/UDP"), "<none>");
  EXPECT_EQ(text("Dlg/ConnOther/Zeroconf"), "<none>");

  // Needs no wait: the listener's change reaches SFeatureZeroconf as its observer, whose isEnabled
  // then turns false, and the module is gone when setEnabled returns.
  mgr.findFeature("UdpListen")->setEnabled(false);
  EXPECT_EQ(module<SModuleZeroconf>(), nullptr);
}

TEST_F(AvahiDaemonTest, SecondServerOfTheSameNameTakesTheAlternativeName) {
  // The first must be registered before the second is made; otherwise either of them could lose
  // the name.
  auto first = make("kqzc-same", "_rfb._tcp", 5941);
  ASSERT_TRUE(runUntil([&] { return first->state() == ZcRegistration::kRegistered; }));
  auto second = make("kqzc-same", "_rfb._tcp", 5942);
  ASSERT_TRUE(runUntil([&] { return second->state() == ZcRegistration::kRegistered; }));
  // A collision changes the current name only; the requested one stays as given.
  EXPECT_STREQ(second->requestedName(), "kqzc-same");
  EXPECT_STREQ(second->currentName(), "kqzc-same #2");
  EXPECT_EQ(second->collisions(), 1u);
  // The parsable browse output writes special characters as a backslash and three decimal digits:
  // \032 is the space and \035 the "#", so "\0352" is "#" followed by the digit 2.
  EXPECT_TRUE(link->waitSeen("_rfb._tcp", ";kqzc-same\\032\\0352;_rfb._tcp;")) << link->lastSeen();
  EXPECT_TRUE(link->waitSeen("_rfb._tcp", ";5942;")) << link->lastSeen();
}

}  // namespace
}  // namespace zeroconf
