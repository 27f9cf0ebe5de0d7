// The join manager over a cloud context from a test package, with the fake
// directory behind it.
#include "libs/hostedremoteaccess/JoinMgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/JoinMgrTestUtil_test.h"

namespace hostedremoteaccess {
namespace {

// Makes a null string comparable and printable, and keeps it distinct from an empty one.
std::string text(const plat::String& s) {
  return s.isNull() ? "(null)" : s.c_str();
}

using test::Owner;

// Modules write to one shared log, so its entries show the order in which they were told as well
// as the flag: "a" for a plain change, "a refreshed" for a refreshing renewal.
struct Module : public JoinMgr::Callback {
  Module(std::vector<std::string>& log, const char* name) : log(log), name(name) {}
  void joinMgrCredentialsChanged(bool refreshed) override {
    log.push_back(name + (refreshed ? " refreshed" : ""));
  }
  std::vector<std::string>& log;
  std::string name;
};

// Leaves building the manager to each test, because the constructor reads the credentials file: a
// test calls registerServer() first and makeMgr() after it. The owner is given two directory
// nodes, joined by a semicolon.
class JoinMgrTest : public test::JoinFixture {
 public:
  void SetUp() override {
    test::JoinFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the nodes are used.
    if (IsSkipped() || HasFatalFailure()) return;
    owner = std::make_unique<Owner>(node(0) + ";" + node(1));
  }
  void TearDown() override {
    // The manager goes first, while the key store, the owner and the base fixture it works with
    // still exist.
    mgr.reset();
    test::JoinFixture::TearDown();
  }
  void makeMgr() {
    mgr = std::make_unique<JoinMgr>(owner.get(), keyStore, "User", false);
    // A failed assertion leaves only this helper; the calling test carries on, without the modules
    // added.
    ASSERT_TRUE(mgr->initError().isNull()) << mgr->initError().c_str();
    ASSERT_TRUE(mgr->creds());
    mgr->addCallback(&a, true);
    mgr->addCallback(&b, true);
  }
  // JoinMgr overrides these methods privately, so the tests deliver renewal outcomes through the
  // public base interface.
  SCredentialsCallback& asCredsCallback() { return *mgr; }

  os::PersistentStoreFile keyStore{(dir / "store").c_str()};
  // Works on the same key store as the manager's own store, so a test can change the file behind
  // the manager's back and then call reload().
  CredentialsStore fileStore{&keyStore, false};
  std::unique_ptr<Owner> owner;
  std::unique_ptr<JoinMgr> mgr;
  std::vector<std::string> log;
  Module a{log, "a"}, b{log, "b"};
};

TEST_F(JoinMgrTest, ServicesThatCannotStart) {
  struct Case {
    const char* name;
    std::function<void(Owner&)> breakIt;
    const char* errorHas;
  };
  // The first case fails in the owner, before there is a context. The second hands over 14 bytes,
  // the terminating zero included, that are no package.
  const Case cases[] = {
      {"loader", [](Owner& o) { o.failWith = "no cloud configured"; }, "no cloud configured"},
      {"package",
       [](Owner& o) {
         const char junk[] = "not a package";
         o.package = plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(junk),
                                               int(sizeof junk));
       },
       "Configuration"},
  };
  // With a valid credentials file present, canListen() can be false only because the services
  // failed to start.
  registerServer(fileStore);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner broken{plat::StringMap()};
    c.breakIt(broken);
    JoinMgr m(&broken, keyStore, "User", false);
    ASSERT_FALSE(m.initError().isNull());
    EXPECT_NE(std::string(m.initError().c_str()).find(c.errorHas), std::string::npos)
        << m.initError().c_str();
    EXPECT_FALSE(m.context());
    EXPECT_EQ(m.client(), nullptr);
    EXPECT_EQ(m.creds(), nullptr);
    EXPECT_FALSE(m.canListen()) << "even with a credentials file";
    // Both calls must cope with the missing credential manager: start() does nothing and reload()
    // reports no change.
    m.start();
    EXPECT_FALSE(m.reload());
  }
}

TEST_F(JoinMgrTest, IdentityGoesToTheContext) {
  SCredentialsData joined = registerServer(fileStore);
  makeMgr();
  // The 900 comes from the owner's fakeCloudPackage(900), through the bootstrap configuration and
  // the lower bound of 0, to the caps client.
  EXPECT_EQ(mgr->capsClient()->maxRetrySecs(), 900u) << "from the package's configuration";
  EXPECT_TRUE(mgr->canListen());
  EXPECT_EQ(text(mgr->context()->principalName()), text(joined.principal));
  EXPECT_EQ(text(mgr->context()->principalPassword()), text(joined.principalPassword));
  EXPECT_TRUE(mgr->context()->principalToken().isNull());
  EXPECT_EQ(text(mgr->context()->businessOperationId()), text(joined.serverId));

  // The same file again: nobody is told, but the context is set again.
  mgr->context()->setCredentials("stale", "stale", nullptr, "stale");
  EXPECT_FALSE(mgr->reload());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(text(mgr->context()->principalName()), text(joined.principal));

  // Another server's file: status cleared, every module told in order.
  asCredsCallback().credentialsRenewFailed(
      hosted::HostedException(hosted::HostedException::kApplication, kCodeDirNoPrincipal, nullptr));
  // The failure just delivered has told both modules too; only the notices of the reload are to
  // count.
  log.clear();
  SCredentialsData other = joined;
  other.serverId = plat::String("srv-other");
  other.principal = plat::String("p-other");
  fileStore.write(*other.toBed());
  EXPECT_TRUE(mgr->reload());
  EXPECT_EQ(mgr->status(), JoinStatus::None);
  // No "refreshed" here, because that flag is set only while a successful renewal is being
  // announced.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text(mgr->context()->principalName()), "p-other");
  EXPECT_EQ(text(mgr->context()->businessOperationId()), "srv-other");

  // Left: not joined any more, and the context forgets the identity.
  log.clear();
  fileStore.erase();
  // Erasing the file counts as a change, and the null principal then replaces "p-other" in the
  // context.
  EXPECT_TRUE(mgr->reload());
  EXPECT_FALSE(mgr->canListen());
  EXPECT_TRUE(mgr->context()->principalName().isNull());
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));

  // Removing a module that was never added changes nothing.
  std::vector<std::string> other_log;
  Module stranger{other_log, "x"};
  mgr->addCallback(&stranger, false);
  mgr->addCallback(&a, false);
  log.clear();
  fileStore.write(*joined.toBed());
  EXPECT_TRUE(mgr->reload());
  EXPECT_EQ(log, std::vector<std::string>{"b"});
}

TEST_F(JoinMgrTest, RenewalOutcomesBecomeTheStatus) {
  registerServer(fileStore);
  makeMgr();
  struct Case {
    const char* code;
    JoinStatus status;
    bool kept;  // as the last error
    // The outcomes are handed straight to the callback, so the credentials stay joined throughout
    // and this depends on the status alone. That is why even the deleted-server code, which ends
    // in None, expects true.
    bool canListen;
  };
  const Case cases[] = {
      {"HTTPServiceUnavailable", JoinStatus::Network, true, true},
      {"Network", JoinStatus::Network, true, true},
      {"HTTPInternalServerError", JoinStatus::Network, true, true},
      {"HTTPForbidden", JoinStatus::General, true, true},
      {kCodeDirNoPrincipal, JoinStatus::Principal, false, false},
      {kCodeCapsObsolete, JoinStatus::Obsolete, false, false},
      {kCodeDirServerDeleted, JoinStatus::None, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case starts from a general failure, so what is kept shows.
    asCredsCallback().credentialsRenewFailed(
        hosted::HostedException(hosted::HostedException::kApplication, "Before", "before"));
    ASSERT_EQ(mgr->status(), JoinStatus::General);
    log.clear();
    // Read after the preparing failure, which refreshed the owner as well, so that exactly one
    // more is expected from the case itself.
    int refreshes = owner->refreshes;
    hosted::HostedException e(hosted::HostedException::kApplication, c.code, "the detail");
    asCredsCallback().credentialsRenewFailed(e);
    EXPECT_EQ(mgr->status(), c.status);
    // A code that is not kept must leave "Before" from the preparing failure.
    EXPECT_STREQ(mgr->lastError().code(), c.kept ? c.code : "Before");
    EXPECT_EQ(mgr->canListen(), c.canListen);
    EXPECT_EQ(owner->refreshes, refreshes + 1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  }
  // A success clears the status and leaves the last error.
  asCredsCallback().credentialsRenewFailed(hosted::HostedException(
      hosted::HostedException::kApplication, "HTTPServiceUnavailable", "busy"));
  asCredsCallback().credentialsRenewed(false);
  EXPECT_EQ(mgr->status(), JoinStatus::None);
  EXPECT_STREQ(mgr->lastError().code(), "HTTPServiceUnavailable");
  EXPECT_NE(std::string(mgr->lastError().str()).find("busy"), std::string::npos);
}

// Follows one refresh from request to outcome. The request sets Principal and refreshes the owner
// once, without telling the modules. The answer clears the status, refreshes the owner a second
// time and tells the modules.
TEST_F(JoinMgrTest, PrincipalRefreshThroughTheDirectory) {
  SCredentialsData joined = registerServer(fileStore);
  makeMgr();
  mgr->start();
  EXPECT_NE(mgr->creds()->nextRenewal(), 0) << "started: a renewal is scheduled";
  mgr->requestPrincipalRefresh();
  EXPECT_EQ(mgr->status(), JoinStatus::Principal);
  EXPECT_FALSE(mgr->canListen());
  EXPECT_EQ(owner->refreshes, 1);
  // The request itself writes nothing to the log, so the first entry means that the renewal has
  // come back.
  ASSERT_TRUE(runUntil([&] { return !log.empty(); }, 1000));
  EXPECT_EQ(log, (std::vector<std::string>{"a refreshed", "b refreshed"}));
  EXPECT_EQ(mgr->status(), JoinStatus::None);
  EXPECT_TRUE(mgr->canListen());
  EXPECT_EQ(owner->refreshes, 2);
  const SCredentialsData& now = mgr->creds()->data();
  EXPECT_NE(text(now.principal), text(joined.principal));
  EXPECT_EQ(text(mgr->context()->principalName()), text(now.principal))
      << "the new principal is the one requests use";
  EXPECT_EQ(text(mgr->context()->principalPassword()), text(now.principalPassword));
}

TEST_F(JoinMgrTest, ACommandOnlyProcessNeverRenews) {
  registerServer(fileStore);
  makeMgr();
  // Zero means that no renewal is scheduled: makeMgr() does not call start().
  EXPECT_EQ(mgr->creds()->nextRenewal(), 0);
  settle();
  // The fake directory would have seen a renewal under this server's own path, so an empty list
  // shows that none was sent.
  EXPECT_EQ(requests("/servers/" + std::string(mgr->creds()->data().serverId.c_str())).size(), 0u);
}

}  // namespace
}  // namespace hostedremoteaccess
