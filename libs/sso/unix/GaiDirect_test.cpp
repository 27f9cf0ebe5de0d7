// The GSSAPI binding and the in-process acceptor against a realm of the
// test's own: real tickets from krb5kdc, the server's keytab through
// KRB5_KTNAME, the viewer's ticket through KRB5CCNAME.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/sso/unix/GaiDirect.h"
#include "libs/sso/unix/GaiIpc.h"
#include "libs/sso/unix/TestKdc_test.h"

namespace sso {
namespace {

using test::ScopedSetting;

// Building a std::string from a null pointer is undefined, so null becomes the empty string and
// the comparison simply fails or matches.
std::string text(const char* s) {
  return s ? s : "";
}

// Runs one table of library paths through isAvailable and the GssApi constructor, which have to
// agree: a path reported as unavailable must also throw, with the reason in its text.
TEST(GssApiTest, LibraryPathMustBeTrusted) {
  test::TestKdc dir;  // only its private directory
  if (dir.dir().empty()) GTEST_SKIP() << dir.error();
  std::string link = dir.libraryLink();
  if (link.empty()) GTEST_SKIP() << "the platform's GSSAPI library is not installed";
  std::string open = dir.dir() + "/open";
  mkdir(open.c_str(), 0777);
  // mkdir's mode is cut by the umask, so 0777 under umask 022 would give 0755. The chmod makes the
  // directory writable for everyone, which is the condition the third case depends on.
  chmod(open.c_str(), 0777);
  // A copy where anyone may replace it (a link is checked where it leads).
  std::string openLink = open + "/ssolib";
  ASSERT_TRUE(test::shell("cp " + test::platformGssLibrary() + " " + openLink));
  struct Case {
    std::string path;
    bool available;
    const char* why;
  } cases[] = {
      {link, true, ""},
      {dir.dir() + "/none", false, "No such file or directory"},
      {openLink, false, "permissions are not restrictive enough"},
      {"relative/ssolib", false, "is not absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedSetting at(ssoLibPathParam(), c.path);
    EXPECT_EQ(GssApi::isAvailable(), c.available);
    if (c.available) {
      GssApi api;
      char resolved[PATH_MAX];
      ASSERT_TRUE(realpath(c.path.c_str(), resolved));
      // api.path() must equal what realpath makes of the setting, so the expected value follows
      // the link and does not depend on where the platform keeps its library.
      EXPECT_EQ(text(api.path()), resolved) << "the library is opened where the link leads";
      continue;
    }
    try {
      GssApi api;
      ADD_FAILURE() << "loaded";
    } catch (const plat::Exception& e) {
      EXPECT_NE(text(e.str()).find(c.why), std::string::npos) << e.str();
    }
  }
}

// Status 0, 1 and 2 must come back unchanged, while a value in the error bits above the low 16
// must throw. 0x00010000 is 1 shifted left by 16, the smallest such value.
TEST(GssApiTest, StatusChecksTellErrorsFromSupplementaryBits) {
  test::TestKdc dir;
  if (dir.dir().empty()) GTEST_SKIP() << dir.error();
  std::string link = dir.libraryLink();
  if (link.empty()) GTEST_SKIP() << "the platform's GSSAPI library is not installed";
  ScopedSetting at(ssoLibPathParam(), link);
  GssApi api;
  EXPECT_EQ(api.checkStatus(0, 0, "op"), 0u);
  EXPECT_EQ(api.checkStatus(1, 0, "op"), 1u);
  EXPECT_EQ(api.checkStatus(2, 0, "op"), 2u) << "a supplementary bit is only logged";
  try {
    api.checkStatus(0x00010000, 0, "accept_sec_context");
    ADD_FAILURE() << "no error";
  } catch (const GssApi::Error& e) {
    EXPECT_EQ(e.major, 0x00010000u);
    std::string t = e.str();
    EXPECT_EQ(t.rfind("accept_sec_context: ", 0), 0u) << t;
    // The text ends with major and minor as eight hex digits each and then minor in decimal, so
    // 0x00010000 and 0 give 00010000:00000000, 0.
    EXPECT_NE(t.find(" (00010000:00000000, 0)"), std::string::npos) << t;
    EXPECT_EQ(t.find(": <unknown>:"), std::string::npos) << "no minor text for 0: " << t;
  }
  try {
    api.checkKrb5(nullptr, 12, "init_context");
    ADD_FAILURE() << "no error";
  } catch (const Krb5Error& e) {
    // There are two spaces before the bracket because no message text is available for code 12
    // without a context; the operation and the number must still be there.
    EXPECT_STREQ(e.str(), "krb5_init_context:  (12)");
  }
}

// Shares one realm and one account among its tests, since both are costly to make, but gives each
// test its own GaiDirect. SetUpTestSuite records in ready_ whether the preparation worked, and
// SetUp turns that into a skip or a failure.
class GaiDirectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves kdc_ null. SetUp therefore asks for root before it touches kdc_, and that order has
    // to stay.
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqsso");
    kdc_ = new test::TestKdc;
    if (!kdc_->ok()) return;
    std::string d = kdc_->dir();
    user_ = "kqsso" + std::to_string(getpid()) + "u";
    // A principal of two parts. With process number 4321 the account is kqsso4321u and this is
    // kqsso/4321, which the mapping test uses as a name that belongs to no local account.
    std::string multi = "kqsso/" + std::to_string(getpid());
    // The chain stops at the first step that fails and leaves ready_ false. The order matters:
    // each kinit needs the keytab that addPrincipal wrote for it.
    ready_ = sysauth::test::run("useradd -M -N " + user_) &&
             kdc_->addPrincipal(test::TestKdc::servicePrincipal(), d + "/server.keytab") &&
             kdc_->addPrincipal(user_, d + "/user.keytab") &&
             kdc_->addPrincipal(multi, d + "/multi.keytab") &&
             kdc_->kinit(user_, d + "/user.keytab", "FILE:" + d + "/user.cc") &&
             kdc_->kinit(multi, d + "/multi.keytab", "FILE:" + d + "/multi.cc");
    // The acceptor finds its key through this variable. It stays set for the whole suite, and the
    // coprocess started later inherits it.
    setenv("KRB5_KTNAME", ("FILE:" + d + "/server.keytab").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // user_ is empty when set-up ended before choosing a name, and then there is no account to
    // delete.
    if (!user_.empty()) sysauth::test::run("userdel -f " + user_);
    delete kdc_;
    kdc_ = nullptr;
    unsetenv("KRB5_KTNAME");
    unsetenv("KRB5CCNAME");
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for test accounts";
    if (!kdc_->ok()) GTEST_SKIP() << kdc_->error();
    ASSERT_TRUE(ready_) << "realm set-up failed";
    // Held by the fixture so that the library setting lasts for the whole test.
    lib_ = std::make_unique<ScopedSetting>(ssoLibPathParam(), kdc_->libraryLink());
    // Set anew before each test, because the mapping test points it at other caches.
    setenv("KRB5CCNAME", ("FILE:" + kdc_->dir() + "/user.cc").c_str(), 1);
  }

  // Runs the exchange of one context to its end; the result of the last
  // token.
  AcceptResult exchange(uint32_t id, gss::OM_uint32 flags) {
    GssApi api;
    test::Initiator viewer(api, test::TestKdc::servicePrincipal(), flags);
    std::vector<uint8_t> reply, token;
    AcceptResult result;
    // Stops at the first complete result. The limit of four rounds keeps an exchange that never
    // completes from looping forever; the caller then sees complete as false.
    for (int round = 0; round < 4 && !result.complete; round++) {
      viewer.step(reply, token);
      // A fresh result for each token, so that nothing of an earlier round is mistaken for the
      // outcome of the last one.
      result = AcceptResult();
      gai_.acceptToken(id, uint32_t(token.size()), token.data(), result);
      reply.assign(result.reply.data(), result.reply.data() + result.reply.length());
    }
    // The acceptor can be finished while the viewer is not: with mutual authentication the last
    // reply still has to satisfy the viewer. Without a reply there is nothing to feed back.
    if (!reply.empty()) {
      EXPECT_TRUE(viewer.step(reply, token)) << "mutual reply accepted";
    }
    return result;
  }

  static std::string realm(const std::string& name) { return name + "@" + test::TestKdc::kRealm; }

  static test::TestKdc* kdc_;
  static std::string user_;
  static bool ready_;
  std::unique_ptr<ScopedSetting> lib_;
  GaiDirect gai_;
};

test::TestKdc* GaiDirectTest::kdc_ = nullptr;
std::string GaiDirectTest::user_;
bool GaiDirectTest::ready_ = false;

TEST_F(GaiDirectTest, ContextCompletesAndMapsToTheLocalAccount) {
  uint32_t id = gai_.createContext();
  EXPECT_EQ(gai_.createContext(), id + 1) << "numbers count up";
  AcceptResult r = exchange(id, gss::kMutualFlag);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(text(r.principal), realm(user_));
  EXPECT_EQ(text(r.user), user_);
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(r.flags & gss::kMutualFlag);
  EXPECT_FALSE(r.flags & gss::kDelegFlag);
  EXPECT_GT(r.reply.length(), 0) << "the mutual-authentication reply";
  gai_.destroyContext(id);
  // The second call has no context left to remove and must pass quietly, as erasing an absent
  // number does.
  gai_.destroyContext(id);
  AcceptResult none;
  // The null token does no harm, since the number is looked up first and the lookup throws before
  // the token is used.
  EXPECT_THROW(gai_.acceptToken(id, 0, nullptr, none), plat::AssertionFail);
}

// Covers both ways to the whole principal. With the lookup switched off, a name that could be
// mapped is left alone and one message says so; with it on, the two-part principal fails in both
// lookups and gives three messages in that order.
TEST_F(GaiDirectTest, MappingFallsBackToTheWholePrincipal) {
  std::string multi = "kqsso/" + std::to_string(getpid());
  struct Case {
    const char* lookup;
    std::string ccache;
    std::string user;
    std::vector<std::string> messages;
  } cases[] = {
      {"0",
       kdc_->dir() + "/user.cc",
       realm(user_),
       {"Using principal name as account name because GssLookupLocalName is false"}},
      {"1",
       kdc_->dir() + "/multi.cc",
       realm(multi),
       {"Failed to map \"" + realm(multi) + "\" to local account name using gss_localname(): ",
        "Failed to map \"" + realm(multi) + "\" to local account using krb5_aname_to_localname(): ",
        "Falling back to using principal name as account name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    ScopedSetting lookup(gssLookupLocalNameParam(), c.lookup);
    // The viewer takes its ticket from this cache, so it must be set before exchange starts.
    setenv("KRB5CCNAME", ("FILE:" + c.ccache).c_str(), 1);
    AcceptResult r = exchange(gai_.createContext(), 0);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(text(r.user), c.user) << "realm included, never a short name";
    ASSERT_EQ(r.messages.size(), c.messages.size());
    // Compares only the beginning of each message, because the library's own error text follows
    // the colon and may differ between installations.
    for (size_t i = 0; i < c.messages.size(); i++)
      EXPECT_EQ(text(r.messages[i]).rfind(c.messages[i], 0), 0u) << r.messages[i].c_str();
  }
}

// Saves a delegated ticket twice: first to a free path, where the file must end up owned by the
// account and usable, then to a path where a link lies in wait.
TEST_F(GaiDirectTest, DelegatedCredentialsGoToTheUsersOwnFile) {
  std::string spool = kdc_->dir() + "/spool";
  mkdir(spool.c_str(), 01777);
  // Repeats the mode because mkdir's is cut by the umask. The result is a directory like /tmp:
  // anyone may create files, and the sticky bit limits who may remove them.
  chmod(spool.c_str(), 01777);
  ScopedSetting cache(kerberosCacheNameParam(), "FILE:" + spool + "/krb5cc_$UID");
  os::UserInfo account;
  os::lookupUser(account, true, user_.c_str(), 0);
  std::string path = spool + "/krb5cc_" + std::to_string(account.pw.pw_uid);

  EXPECT_THROW(
      {
        try {
          // A new context has accepted no token and so has no account. The inner catch checks the
          // text and throws again, so that EXPECT_THROW can check the type.
          gai_.saveDelegCreds(gai_.createContext());
        } catch (const plat::Exception& e) {
          EXPECT_STREQ(e.str(), "saveDelegCreds: no user");
          throw;
        }
      },
      plat::Exception);

  uint32_t id = gai_.createContext();
  AcceptResult r = exchange(id, gss::kDelegFlag | gss::kMutualFlag);
  ASSERT_TRUE(r.complete);
  ASSERT_TRUE(r.flags & gss::kDelegFlag) << "the ticket is forwardable";
  EXPECT_EQ(text(gai_.saveDelegCreds(id)), "FILE:" + path);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, account.pw.pw_uid);
  // The mask drops the file type bits of st_mode and keeps the permission bits, which must be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(test::shell(kdc_->env() + "klist -s -c FILE:" + path)) << "a usable cache";

  // A link the user placed in advance is refused, its target untouched.
  unlink(path.c_str());
  std::string target = kdc_->dir() + "/victim";
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  // Root made the link, so it is given to the account. Linux can refuse to follow another user's
  // link in a sticky directory; with the account as owner that rule does not apply, and the
  // refusal has to come from the code under test.
  ASSERT_EQ(lchown(path.c_str(), account.pw.pw_uid, account.pw.pw_gid), 0);
  uint32_t again = gai_.createContext();
  ASSERT_TRUE(exchange(again, gss::kDelegFlag).complete);
  try {
    gai_.saveDelegCreds(again);
    ADD_FAILURE() << "followed the link";
  } catch (const plat::Exception& e) {
    EXPECT_NE(text(e.str()).find("symbolic link"), std::string::npos) << e.str();
  }
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  struct stat t {};
  ASSERT_EQ(stat(target.c_str(), &t), 0);
  // Together with the unchanged text this shows that neither the contents nor the owner reached
  // the file behind the link.
  EXPECT_EQ(t.st_uid, 0u);
  unlink(path.c_str());
}

void askTheCoprocess(const char* lib);

// Run by CoprocessAcceptsForTheServer as the test account, under the real
// coprocess: every operation over the root channel.
TEST(GaiIpcClient, AsksTheCoprocess) {
  // CoprocessAcceptsForTheServer sets this variable for its child, so an ordinary run of the test
  // program skips this test.
  const char* lib = std::getenv("KQSSO_GSS_CLIENT");
  if (!lib) GTEST_SKIP() << "run by the coprocess test only";
  try {
    askTheCoprocess(lib);
  } catch (const plat::Exception& e) {
    ADD_FAILURE() << e.str();
  }
  std::fflush(stdout);
}

// The client's half of the coprocess test. It goes through GaiIpc where the other tests use
// GaiDirect, and prints its results for the parent process to compare.
void askTheCoprocess(const char* lib) {
  ScopedSetting at(ssoLibPathParam(), lib);
  io::MsgIpc* root = sysauth::getRootHelperIpc();
  ASSERT_TRUE(root);
  GaiIpc gai(root);
  uint32_t id = gai.createContext();
  GssApi api;
  test::Initiator viewer(api, test::TestKdc::servicePrincipal(), gss::kDelegFlag);
  std::vector<uint8_t> token;
  // One step is enough: mutual authentication is not asked for, so the first token is expected to
  // complete the context.
  viewer.step({}, token);
  AcceptResult r;
  gai.acceptToken(id, uint32_t(token.size()), token.data(), r);
  std::printf("complete %d user %s principal %s deleg %d\n", int(r.complete), r.user.c_str(),
              r.principal.c_str(), int(r.flags & gss::kDelegFlag));
  // Has to come before destroyContext, which discards the delegated credentials with the context.
  std::printf("cache %s\n", gai.saveDelegCreds(id).c_str());
  gai.destroyContext(id);
  uint32_t bad = gai.createContext();
  EXPECT_EQ(bad, id + 1);
  uint8_t garbage[16] = {0x60, 0x0e, 1, 2, 3};
  // The same bytes go to two numbers for two different failures: bad is a live context, so the
  // library refuses the token, while id is already destroyed and fails in the lookup.
  for (uint32_t target : {bad, id}) {
    try {
      AcceptResult none;
      gai.acceptToken(target, sizeof garbage, garbage, none);
      std::printf("accepted garbage\n");
    } catch (const plat::Exception& e) {
      // Prints at most 40 characters of the text, which leaves room for the 20 of the
      // accept_sec_context prefix that the parent looks for.
      std::printf("refused [%s] %.40s\n", e.type(), e.str());
    }
  }
}

// Starts the root coprocess, which runs a copy of this test program as the test account, and
// checks both the client's printed lines and the file left in the spool directory.
TEST_F(GaiDirectTest, CoprocessAcceptsForTheServer) {
  std::string spool = kdc_->dir() + "/cospool";
  mkdir(spool.c_str(), 01777);
  chmod(spool.c_str(), 01777);
  os::UserInfo account;
  os::lookupUser(account, true, user_.c_str(), 0);
  // The account's own copy of its ticket.
  std::string cc = kdc_->dir() + "/co-user.cc";
  // The ticket cache was made by root, so the client gets a copy that its own account owns and can
  // open.
  ASSERT_TRUE(
      test::shell("cp " + kdc_->dir() + "/user.cc " + cc + " && chown " + user_ + " " + cc));
  os::TestProgramCopy client("/proc/self/exe", os::TestProgramCopy::rootTrustedBase());
  ASSERT_TRUE(client.ok());
  std::string outPath = kdc_->dir() + "/client.out";
  std::string lib = kdc_->libraryLink();
  pid_t pid = fork();
  if (pid == 0) {
    // The client's output goes to a file that the parent reads after waitpid, so no pipe can fill
    // up and block the child.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    setenv("KQSSO_GSS_CLIENT", lib.c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + cc).c_str(), 1);
    std::string libSetting = "_SsoLibPath=" + lib;
    std::string cacheSetting = "KerberosCacheName=FILE:" + spool + "/krb5cc_$UID";
    // The settings travel as arguments because values set in this process's memory do not survive
    // the exec.
    execl(KTVQROOTCOPROC_PATH, KTVQROOTCOPROC_PATH, "-user", user_.c_str(), libSetting.c_str(),
          cacheSetting.c_str(), "--", client.path().c_str(), "--gtest_filter=GaiIpcClient.*",
          static_cast<char*>(nullptr));
    // Reached only if the exec failed. _exit skips the exit handlers the child inherited from the
    // test program, and the parent then reports status 127.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string out = plat::FileTestDir::read(outPath);
  // A child ended by a signal has no exit code and counts as -1, so it cannot pass for success.
  // The client's output is added to the failure message.
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
  std::string path = spool + "/krb5cc_" + std::to_string(account.pw.pw_uid);
  EXPECT_NE(out.find("complete 1 user " + user_ + " principal " + realm(user_) + " deleg 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("cache FILE:" + path + "\n"), std::string::npos) << out;
  // The coprocess's failures arrive with their texts and types: a token the
  // library refuses (no type, so the next package is tried), a context that
  // is gone.
  EXPECT_NE(out.find("refused [] accept_sec_context: "), std::string::npos) << out;
  EXPECT_NE(out.find("refused [AssertionFail] "), std::string::npos) << out;
  struct stat st {};
  // The cache must be at the path with the account's uid and belong to the account, although the
  // process that saved it runs as root.
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << out;
  EXPECT_EQ(st.st_uid, account.pw.pw_uid);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace sso
