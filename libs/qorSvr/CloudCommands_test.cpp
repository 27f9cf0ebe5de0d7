// The cloud membership commands as an administrator types them, against a
// private copy of the server with the test cloud package beside it: the
// package's bootstrap server is the fake cloud, whose configurations name
// the fake directory. Every command and the server run as an account made
// for the test, with a home (and so a cloud store) of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hostedremoteaccess/CloudPackage_test.h"
#include "libs/hostedremoteaccess/ServerOperations.h"
#include "libs/qorSvr/CloudServeSupport_test.h"

#ifndef ACCT_TEST_DIR
#error "ACCT_TEST_DIR names libs/hostedremoteaccess/test"
#endif

namespace qorSvr {
namespace {

using cloudtest::CloudAccount;
using cloudtest::CloudServerCopy;
using cloudtest::kRegisterPath;
using cloudtest::Outcome;
using hosted::test::FakeAnswer;
using hosted::test::FakeCloud;
using hosted::test::FakeRequest;

class CloudCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake = new FakeCloud(std::vector<std::string>(2, "https"), ACCT_TEST_DIR "/fakedir.py");
    if (fake->ok()) copy = new CloudServerCopy(*fake);
  }
  static void TearDownTestSuite() {
    delete copy;
    copy = nullptr;
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    if (!fake->ok()) GTEST_SKIP() << fake->error();
    ASSERT_TRUE(copy->ok());
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(hostedremoteaccess::test::serveDirectoryList(
        *fake, fake->url(0, cloudtest::kDirectoryNode)));
    ASSERT_TRUE(account.prepare(*fake));
  }
  void TearDown() override {
    if (server.pid() > 0) {
      server.signal(SIGTERM);
      server.wait(60);
    }
  }

  Outcome command(const std::vector<std::string>& args) { return account.command(args); }
  void startServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"Log=*:stderr:100", "LogDir=" + server.dir(), "RfbPort=0",
                                     "Desktop=cloudtest"};
    args.insert(args.end(), extra.begin(), extra.end());
    account.startServer(server, args);
    ASSERT_TRUE(server.waitForStderr("SModuleCtrlCommsListen: listening on")) << server.err();
  }
  Outcome join(const std::vector<std::string>& extra = {}) { return account.join(extra); }
  std::string credentialsPath() { return account.credentialsPath(); }
  static std::vector<std::string> serverIds() { return cloudtest::serverIds(*fake); }
  static size_t count(const std::string& method, const std::string& path, size_t from = 0) {
    return cloudtest::countRequests(*fake, method, path, from);
  }
  static std::string onlyServerId() { return cloudtest::onlyServerId(*fake); }

  static inline FakeCloud* fake = nullptr;
  static inline CloudServerCopy* copy = nullptr;
  CloudAccount account{copy};
  const std::string& token = account.token;
  const TestUser& user = account.user;
  RunProgram server;
};

// Join, status and leave, with a server of the same copy running: it is
// told to reload after the join and follows the file.
TEST_F(CloudCommandsTest, JoinStatusAndLeave) {
  startServer();
  Outcome joined =
      join({"-joingroup", "B", "-joingroup", "A", "-joingroup", "A", "-joinname", "N"});
  ASSERT_EQ(joined.rc, 0) << joined.err;
  std::vector<FakeRequest> log = fake->log();
  std::vector<FakeRequest> posts;
  for (FakeRequest& r : log)
    if (r.method == "POST" && r.path == kRegisterPath) posts.push_back(r);
  ASSERT_EQ(posts.size(), 1u);
  auto body =
      plat::jsonAsObject(plat::JsonValue::parse(posts[0].body.data(), int(posts[0].body.size())));
  EXPECT_STREQ(hostedremoteaccess::compactJson(*body->get("groupNames")), R"(["A","B"])");
  EXPECT_STREQ(body->get("name")->asString(), "N");
  EXPECT_EQ(joined.err.find(token), std::string::npos) << "the token is never shown";

  const std::string id = onlyServerId();
  ASSERT_FALSE(id.empty());
  const std::string file = credentialsPath();
  ASSERT_FALSE(file.empty());
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, user.uid());
  std::string bytes = readFile(file);
  EXPECT_NE(bytes.find(id), std::string::npos);
  EXPECT_NE(bytes.find("principal-" + id.substr(4)), std::string::npos);
  // The running server read the new file: it schedules its first renewal.
  EXPECT_TRUE(server.waitForStderr("Next renewal at", 30)) << server.err();

  Outcome status = command({"-cloudstatus", "_force"});
  ASSERT_EQ(status.rc, 0) << status.err;
  EXPECT_EQ(status.out,
            "{\n  \"CloudJoined\":true,\n  \"AllowCloudRfb\":true,\n"
            "  \"ServerName\":\"N\",\n  \"ServerId\":\"" +
                id + "\",\n  \"TeamId\":\"team-1\"\n}\n");

  size_t before = fake->log().size();
  Outcome left = command({"-leavecloud", "_force"});
  ASSERT_EQ(left.rc, 0) << left.err;
  EXPECT_EQ(count("DELETE", std::string(kRegisterPath) + "/" + id, before), 1u);
  EXPECT_EQ(credentialsPath(), "");

  status = command({"-cloudstatus", "_force", "AllowCloudRfb=0"});
  ASSERT_EQ(status.rc, 0) << status.err;
  EXPECT_EQ(status.out, "{\n  \"CloudJoined\":false,\n  \"AllowCloudRfb\":true\n}\n")
      << "arguments after the command are not looked at";
  status = command({"AllowCloudRfb=0", "-cloudstatus", "_force"});
  EXPECT_EQ(status.out, "{\n  \"CloudJoined\":false,\n  \"AllowCloudRfb\":false\n}\n");
}

// The token of the team already joined costs one renewal and no
// registration; -rejoin registers again; a server the directory deleted is
// forgotten by the status command.
TEST_F(CloudCommandsTest, AlreadyJoinedRejoinAndDeleted) {
  ASSERT_EQ(join().rc, 0);
  const std::string id = onlyServerId();
  const std::string renewal = std::string(kRegisterPath) + "/" + id;

  size_t before = fake->log().size();
  Outcome again = join();
  EXPECT_EQ(again.rc, 0) << again.err;
  EXPECT_EQ(again.out, "Korvane Lumaris is already joined to the team.\n");
  EXPECT_EQ(count("POST", renewal, before), 1u);
  EXPECT_EQ(count("POST", kRegisterPath, before), 0u);

  before = fake->log().size();
  Outcome rejoined = join({"-rejoin"});
  EXPECT_EQ(rejoined.rc, 0) << rejoined.err;
  EXPECT_EQ(rejoined.out, "");
  EXPECT_EQ(count("POST", kRegisterPath, before), 1u);
  EXPECT_EQ(count("POST", renewal, before), 0u);

  std::string newId = readFile(credentialsPath()).find(id) == std::string::npos ? "new" : "old";
  EXPECT_EQ(newId, "new") << "the file holds the new registration";
  for (const std::string& sid : serverIds())
    ASSERT_TRUE(fake->op(R"({"op": "directory_delete", "id": ")" + sid + "\"}"));
  Outcome status = command({"-cloudstatus", "_force"});
  ASSERT_EQ(status.rc, 0) << status.err;
  EXPECT_EQ(status.out, "{\n  \"CloudJoined\":false,\n  \"AllowCloudRfb\":true\n}\n");
  EXPECT_EQ(credentialsPath(), "");
}

// A joined server renews at the time the directory gave and rewrites the
// file; once the directory says this version is obsolete it stops.
TEST_F(CloudCommandsTest, RunningServerRenewsUntilObsolete) {
  ASSERT_TRUE(fake->op(R"({"op": "directory_set", "renew_secs": 2})"));
  ASSERT_EQ(join().rc, 0);
  const std::string renewal = std::string(kRegisterPath) + "/" + onlyServerId();
  const std::string file = credentialsPath();
  const std::string joinedBytes = readFile(file);
  // A renewal found overdue at start is spread over up to half an hour; on
  // a loaded machine the two seconds the fake grants may be gone by then.
  startServer({"_CloudMaxRenewDelaySecs=3"});
  ASSERT_TRUE(cloudtest::waitFor([&] { return count("POST", renewal) >= 2; }, 30)) << server.err();
  EXPECT_NE(readFile(file), joinedBytes) << "each renewal is stored";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  FakeAnswer obsolete = FakeAnswer::withStatus(402);
  obsolete.times = -1;
  ASSERT_TRUE(fake->script("POST", renewal, {obsolete}));
  // The first renewal that fails is the refused one (one already on the
  // wire when the answer was scripted succeeds).
  ASSERT_TRUE(server.waitForStderr("Error renewing Cloud credentials", 30));
  size_t refused = count("POST", renewal);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(count("POST", renewal), refused) << "no renewal after the refusal";
  EXPECT_EQ(server.pid() > 0, true) << "the server keeps running";
}

// Refusals before anything reaches the directory.
TEST_F(CloudCommandsTest, RefusalsGoToStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string errPart;
  } cases[] = {
      {{"-cloudstatus"},
       "Only Korvane Lumaris in Service Mode can join a team.\nRun 'ktvqserver-x11 -service "
       "-cloudstatus' instead."},
      {{"-JoinCloud", "tok"}, "Run 'ktvqserver-x11 -service -JoinCloud' instead."},
      {{"-leavecloud"}, "Run 'ktvqserver-x11 -service -leavecloud' instead."},
      {{"-joincloud", "_force"}, "Missing argument to '-joincloud'."},
      {{"-joincloud", "_force", "tok", "-joingroup"}, "Missing argument to '-joingroup'."},
      {{"-joincloud", "_force", "tok", "-joinname"}, "Missing argument to '-joinname'."},
      {{"-joincloud", "_force", "tok", "-other"}, "Bad argument '-other'."},
      {{"-leavecloud", "_force"}, "The computer is not joined to a team."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Outcome o = command(c.args);
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.err.find(c.errPart), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(fake->log().empty()) << "the directory is never asked";

  // A refusal after the directory answered reaches standard error too.
  Outcome refused = command({"-joincloud", "_force", "not-a-token-it-knows"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_NE(refused.err.find("Hosted Application error"), std::string::npos) << refused.err;
  EXPECT_EQ(count("POST", kRegisterPath), 1u);
}

}  // namespace
}  // namespace qorSvr
