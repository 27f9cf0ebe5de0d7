// The session-log module in a server core with a real RFB server on the
// test's loop, joined to the fake cloud: events reach the fake's audit sink
// through the package's bootstrap server and Discovery.
#include "libs/hostedremoteaccess/SModuleSessionLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/hosted/AuditTestUtil_test.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/HostedIo.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/CloudConfig.h"
#include "libs/hostedremoteaccess/CoreServer_test.h"
#include "libs/hostedremoteaccess/PackageFixture_test.h"
#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/hostedremoteaccess/SFeatureSessionLog.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/TestCore_test.h"

namespace hostedremoteaccess {
namespace {

using Pairs = std::map<std::string, std::string>;

// Sessions for "alice"; refused with a close of its own when asked to.
struct Sessions : svr::test::TestSessions {
  // The type and message thrown here are what the failed-login test later finds in the event's
  // reason.
  std::unique_ptr<kqauth::SSession> create(const char* backend) override {
    if (refuse)
      throw rfb::ConnClose("Access denied", "AuthFailure",
                           rfb::ConnClose::kRefused | rfb::ConnClose::kTellPeer);
    return std::make_unique<kqauth::SSessionWithPerms>("alice", backend,
                                                       kqauth::Permissions(perms.c_str()));
  }
  bool refuse = false;
};

// Joins a real server, the two features and the fake cloud on one loop. Tests call makeFeatures(),
// then join() where they need a log, run connections with session() and read the result with
// events().
class SessionLogModuleTest : public test::PackageFixture {
 protected:
  void SetUp() override {
    test::PackageFixture::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Builds the chain the module has to follow: the directory names /init, which leads to /dsy,
    // which leads to /rdv, where the audit requests are expected.
    ASSERT_TRUE(test::serveDirectoryList(*fake, node(0), fake->url(0, "/init")));
    ASSERT_TRUE(fake->discoverySet(
        "/init", "{\"discovery\": {\"dsy/service-uri\": \"" + fake->url(0, "/dsy") + "\"}}"));
    ASSERT_TRUE(fake->discoverySet(
        "/dsy", "{\"rendezvous\": {\"dsy/service-uri\": \"" + fake->url(0, "/rdv") + "\"}}"));
    // The server must run before makeFeatures(), because the module's constructor adds itself to
    // the notifiers of the server it finds in the core.
    rfb.start(core);
  }
  void TearDown() override {
    // The module goes first: its destructor takes it off the server's notifiers and the join
    // manager's callbacks, so both must still exist.
    module.reset();
    features.reset();
    server.reset();
    settle();
    test::PackageFixture::TearDown();
  }

  void makeFeatures() {
    features = std::make_unique<score::SFeatureManager>();
    cloudJoin = new SFeatureCloudJoin(features.get());
    // Needs the cloud join feature, whose join manager the module reports for.
    auto* feature = new SFeatureSessionLog(features.get(), cloudJoin);
    module.reset(static_cast<SModuleSessionLog*>(feature->createModule(&core)));
    // Comes after the module is made, so that its join callback is already registered when the
    // services start.
    cloudJoin->serverStarted();
  }
  // Registers and reloads as the join command's "reload" would.
  void join() {
    CredentialsStore store(&getCloudStore(false), false);
    registerServer(store);
    cloudJoin->reload();
    settle();
  }

  // Runs fn on a worker thread while the loop turns; what it threw, or "".
  std::string step(const std::function<void()>& fn) { return iotest::runOnWorker(loop, fn); }
  // A viewer over loopback TCP that logs in (or is refused), then leaves
  // once it has seen the desktop.
  std::string session() {
    int fds[2];
    EXPECT_TRUE(iotest::tcpLoopbackPair(fds));
    server->addClient(new io::TcpIo(fds[0], true, false));
    std::string error;
    {
      // The inner block ends the viewer before the wait below, which needs the server to see the
      // connection go.
      refviewer::Viewer v(fds[1], true);
      v.setTimeoutMs(10000);
      // The viewer's calls block, so they run on a worker while this thread's loop serves the
      // other end.
      error = step([&] {
        refviewer::ViewerOptions o;
        v.handshake(o);
        // Makes sure the connection is fully initialised. Leaving sooner could be reported as
        // connection_fail instead of connection_end.
        svr::test::roundTrip(v);
      });
    }
    EXPECT_TRUE(iotest::runUntil(loop, [&] { return server->getClients().empty(); }));
    return error;
  }
  // The events the sink received, once `count` have arrived.
  std::vector<Pairs> events(size_t count) {
    std::vector<hosted::test::FakeRequest> puts;
    EXPECT_TRUE(iotest::runUntil(loop, [&] {
      puts = hosted::test::auditPuts(*fake);
      // Having enough requests is not sufficient: the log must also have nothing pending, so that
      // an event still on its way is counted. More than `count` may be returned, which is why
      // callers check the size.
      return puts.size() >= count && (!module->sessionLog() || !module->sessionLog()->pending());
    })) << puts.size();
    std::vector<Pairs> out;
    for (const hosted::test::FakeRequest& p : puts) {
      EXPECT_EQ(p.path, "/rdv/1.6/audit");
      Pairs m;
      for (const auto& [k, v] : hosted::test::fakePairs(p)) m[k] = v;
      out.push_back(m);
    }
    return out;
  }
  // Tells a key that was not sent from one sent with an empty value.
  static std::string get(const Pairs& p, const char* key) {
    auto i = p.find(key);
    return i == p.end() ? "(absent)" : i->second;
  }

  test::CoreServer<Sessions> rfb;
  Sessions& sessions = rfb.sessions;
  std::unique_ptr<svr::SServerRfb>& server = rfb.server;
  score::TestCore core;
  std::unique_ptr<score::SFeatureManager> features;
  SFeatureCloudJoin* cloudJoin = nullptr;
  std::unique_ptr<SModuleSessionLog> module;
};

TEST_F(SessionLogModuleTest, JoiningStartsReportingAndDirectConnectionsNeedTheParameter) {
  makeFeatures();
  EXPECT_EQ(module->sessionLog(), nullptr) << "not joined";
  {
    // With the parameter set, only the missing log can explain the silence. The parameter falls
    // back at the end of the block, so the next check sees the default.
    svr::test::ScopedParam direct(sessionLogDirectParam(), "1");
    EXPECT_EQ(session(), "");
    settle();
    EXPECT_TRUE(hosted::test::auditPuts(*fake).empty()) << "nothing while not joined";
  }

  // A credentials change sets the log up; no restart.
  join();
  ASSERT_NE(module->sessionLog(), nullptr);
  // Now the log exists, so an empty sink shows that a plain TCP connection is turned down for its
  // transport.
  EXPECT_EQ(session(), "");
  settle();
  EXPECT_TRUE(hosted::test::auditPuts(*fake).empty()) << "a direct connection by default";

  svr::test::ScopedParam direct(sessionLogDirectParam(), "1");
  EXPECT_EQ(session(), "");
  std::vector<Pairs> got = events(2);
  // A fatal check, because got[0] and got[1] are used below.
  ASSERT_EQ(got.size(), 2u);
  const SCredentialsData& d = cloudJoin->joinMgr().creds()->data();
  const char* types[] = {"connection_authentication_success", "connection_end"};
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    const Pairs& e = got[i];
    EXPECT_EQ(get(e, "eventType"), types[i]);
    EXPECT_EQ(get(e, "connectionType"), "direct_connection");
    EXPECT_EQ(get(e, "serverId"), d.serverId.c_str());
    EXPECT_EQ(get(e, "serverName"), "box");
    EXPECT_EQ(get(e, "teamId"), d.team.id.c_str());
    // Both addresses come from the TCP socket, and both ends are on loopback.
    EXPECT_EQ(get(e, "serverIp"), "127.0.0.1");
    EXPECT_EQ(get(e, "viewerIp"), "127.0.0.1");
    EXPECT_EQ(get(e, "userId"), "alice");
    // The viewer id and e-mail are known only for brokered connections; here they stay null and
    // are not sent.
    EXPECT_EQ(get(e, "viewerId"), "(absent)");
    EXPECT_EQ(get(e, "email"), "(absent)");
    EXPECT_EQ(get(e, "reason"), "(absent)");
  }
  // The expected text goes through Permissions as well, so both sides have the form toString()
  // gives. Only the success event asks for permissions.
  EXPECT_EQ(get(got[0], "permissions"), kqauth::Permissions(sessions.perms.c_str()).toString());
  EXPECT_EQ(get(got[1], "permissions"), "(absent)");
}

TEST_F(SessionLogModuleTest, AFailedLoginGivesTheFailureWithItsReasonThenTheEnd) {
  makeFeatures();
  join();
  svr::test::ScopedParam direct(sessionLogDirectParam(), "1");
  // The refusal comes while the session is being created, so the last state is below
  // authenticated.
  sessions.refuse = true;
  EXPECT_NE(session(), "");
  std::vector<Pairs> got = events(2);
  settle();
  // Read again once the loop has settled, so that a stray third event would show in the count.
  got = events(2);
  ASSERT_EQ(got.size(), 2u) << "exactly two";
  EXPECT_EQ(get(got[0], "eventType"), "connection_authentication_fail");
  EXPECT_EQ(get(got[0], "reason"), "[AuthFailure] Access denied");
  EXPECT_EQ(get(got[1], "eventType"), "connection_end");
  EXPECT_EQ(get(got[1], "reason"), "(absent)");
  for (const Pairs& e : got) {
    // No session was ever made, so there is no user or permissions to report.
    EXPECT_EQ(get(e, "userId"), "(absent)");
    EXPECT_EQ(get(e, "permissions"), "(absent)");
  }
}

// A viewer that logs in over RFB 3.8 by hand and goes before its
// initialisation: the success, then a failure with the close reason.
TEST_F(SessionLogModuleTest, AConnectionLostAfterLoginIsAFailureWithItsReason) {
  makeFeatures();
  join();
  svr::test::ScopedParam direct(sessionLogDirectParam(), "1");
  int fds[2];
  ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
  server->addClient(new io::TcpIo(fds[0], true, false));
  // Collects exactly n bytes. The receive must not block, since the server answers from this same
  // thread's loop, and it never asks for more than is still missing, so the next message's bytes
  // stay in the socket.
  auto read = [&](size_t n) {
    std::string got;
    EXPECT_TRUE(iotest::runUntil(loop, [&] {
      char b[64];
      ssize_t k = recv(fds[1], b, std::min(n - got.size(), sizeof b), MSG_DONTWAIT);
      if (k > 0) got.append(b, size_t(k));
      return got.size() >= n;
    }));
    return got;
  };
  // The server's version line is 12 bytes long: these 4 and the 8 read next.
  EXPECT_EQ(read(4), "RFB ");
  read(8);
  ASSERT_EQ(write(fds[1], "RFB 003.008\n", 12), 12);
  // One byte gives the number of security types, and that many bytes follow. Type 1, no
  // authentication, must be among them and is then chosen.
  std::string count = read(1);
  ASSERT_EQ(count.size(), 1u);
  EXPECT_NE(read(size_t(uint8_t(count[0]))).find('\x01'), std::string::npos);
  ASSERT_EQ(write(fds[1], "\x01", 1), 1);
  // Four zero bytes are the security result for success. The client's initialisation message would
  // come next; closing instead leaves the connection authenticated but not initialised.
  EXPECT_EQ(read(4), std::string(4, '\0')) << "security passed";
  ::close(fds[1]);
  EXPECT_TRUE(iotest::runUntil(loop, [&] { return server->getClients().empty(); }));
  std::vector<Pairs> got = events(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(get(got[0], "eventType"), "connection_authentication_success");
  EXPECT_EQ(get(got[1], "eventType"), "connection_fail");
  // Checked against both, since an empty reason would pass the first test alone.
  EXPECT_NE(get(got[1], "reason"), "(absent)");
  EXPECT_NE(get(got[1], "reason"), "");
  // The session outlives the login, so the user is still known when the connection closes.
  EXPECT_EQ(get(got[1], "userId"), "alice");
}

// What a brokered transport gives: its path bit, the Vessin flag, the viewer
// named without brackets and its e-mail; no socket addresses.
TEST_F(SessionLogModuleTest, ABrokeredTransportNamesTheViewer) {
  // The features serve only to supply a context and a client; addTransport is static and needs no
  // module.
  makeFeatures();
  JoinMgr& m = cloudJoin->joinMgr();
  auto* c =
      new hosted::HostedIo(m.context(), nullptr, nullptr, m.sharedClient(), {}, {}, "server-p",
                           "biz-1", hosted::kConnPeerToPeer, hosted::kConnPeerToPeer);
  c->setPeerIdentity("viewer-p", "192.0.2.7");
  hosted::PeerUserData user;
  user.email = plat::String("ann@example.test");
  c->setPeerUser(user);
  c->addFlag("vessin");
  // Starts without the keys makeRecord would fill in, so only what the transport sets can be
  // found.
  hosted::SessionLogRecord r;
  SModuleSessionLog::addTransport(r, c);
  // The transport is finished with here; the checks below read only the record.
  c->shutdown(false, false);
  settle();
  EXPECT_EQ(r.connType, int(hosted::kConnPeerToPeer));
  EXPECT_TRUE(r.vessin);
  auto attr = [&](const char* key) -> std::string {
    // A missing key and a null value count alike as absent.
    auto i = r.attributes.find(key);
    return i == r.attributes.end() || i->second.isNull() ? "(absent)" : i->second.c_str();
  };
  EXPECT_EQ(attr("viewerId"), "192.0.2.7") << "brackets removed";
  EXPECT_EQ(attr("email"), "ann@example.test");
  EXPECT_EQ(attr("serverIp"), "(absent)");
  // Without a path there is no endpoint to take a host from, and serverIp is not set for a
  // brokered transport.
  EXPECT_EQ(attr("viewerIp"), "(absent)") << "no path yet";
}

TEST(SessionLogAuditError, TheTextAfterTheFirstColonAndItsBlanks) {
  // In the first case two spaces and a tab are skipped after the first colon, while the later
  // colon before 500 stays in the text. The last case has nothing before its colon and no blank
  // after it.
  const std::pair<const char*, const char*> cases[] = {
      {"RDVAudit:  \tthe service said no: 500", "the service said no: 500"},
      {"no colon at all", ""},
      {"trailing:", ""},
      {":x", "x"},
  };
  for (const auto& [message, want] : cases)
    EXPECT_STREQ(SModuleSessionLog::auditErrorText(message).c_str(), want) << message;
}

}  // namespace
}  // namespace hostedremoteaccess
