// File operations end to end: the server runs as a test account on a
// private Xvfb, so that account is the desktop user, and each viewer's
// requests reach a ktvqfopshelper that the server starts as that account.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/FopsClient.h"

namespace qorSvr {
namespace {

using refviewer::FopsAnswer;
using refviewer::FopsClient;
using refviewer::FopsRequest;
using sysauth::test::run;

// Splits at newlines. A final newline adds no empty element, so "a\nb" and "a\nb\n" both give two
// lines, while an empty line in the middle is kept as an empty string.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The entry lines without their sizes and times: a folder's size depends on
// the file system.
std::vector<std::string> namesAndKinds(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (std::string l : in) {
    if (l.rfind("entry ", 0) == 0) {
      // Searches from the right, so a name with spaces stays whole. In "entry a b 9 170 f" the
      // three finds stop at the spaces before "f", "170" and "9", which leaves "entry a b f".
      size_t kind = l.rfind(' ');
      size_t time = l.rfind(' ', kind - 1);
      size_t size = l.rfind(' ', time - 1);
      l = l.substr(0, size) + l.substr(kind);
    }
    out.push_back(l);
  }
  return out;
}

class ServeFopsTest : public ::testing::Test {
 protected:
  // The process id in the account and home names keeps test processes running at the same time
  // apart. A fatal assertion cannot be used in a constructor, so the outcome goes into ready_ for
  // SetUp to check.
  ServeFopsTest() {
    std::string base = "kqfo" + std::to_string(getpid());
    user_ = base + "u";
    home_ = "/tmp/" + base + "home";
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqfo");
    // An empty home: the test's files are all there is to list.
    ready_ = run("useradd -m -N -d " + home_ + " " + user_) &&
             run("find " + home_ + " -mindepth 1 -delete");
    // uid_ stays 0 when the account was not made or cannot be looked up. The last line of the
    // constructor then clears ready_, so the server is never started with root's id as the
    // account's.
    if (struct passwd* pw = ready_ ? getpwnam(user_.c_str()) : nullptr) uid_ = pw->pw_uid;
    helperPath_ = serverProgram().substr(0, serverProgram().rfind('/')) + "/ktvqfopshelper";
    ready_ = ready_ && uid_ != 0;
  }
  // The server runs as the account and is waited for first; only then are the account and its home
  // removed.
  ~ServeFopsTest() override {
    if (geteuid() != 0) return;
    server_.signal(SIGTERM);
    server_.wait(60);
    run("userdel -f " + user_);
    run("rm -rf " + home_);
  }
  void SetUp() override {
    // Must come before the check of ready_, which is also false without root and would turn the
    // skip into a failure.
    if (geteuid() != 0) GTEST_SKIP() << "a test account needs root";
    ASSERT_TRUE(ready_) << "test account not made";
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }

  // Files of the account, as it would have made them.
  void plant(const std::string& rel, const std::string* text) {
    // A null text makes a folder. Parents have to be planted before what they contain, as "old"
    // before "old/inner".
    std::string path = home_ + "/" + rel;
    if (text)
      std::ofstream(path) << *text;
    else
      mkdir(path.c_str(), 0755);
    // The test runs as root, so without this the planted files would belong to root. The user id
    // also serves as the group number.
    ASSERT_EQ(chown(path.c_str(), uid_, uid_), 0) << path;
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return lstat((home_ + "/" + rel).c_str(), &st) == 0;
  }
  // The server as the account, once its agent is there.
  bool startServer() {
    // Kept in port_ because viewer() and the reference viewer program connect to it later.
    port_ = freePort();
    server_.asUser = uid_;
    server_.env = {{"DISPLAY", x_.name()}};
    server_.start(serverProgram(), {"-virtual", "RfbPort=" + std::to_string(port_), "localhost=1",
                                    "Log=*:stderr:30", "SecurityTypes=None"});
    return server_.waitForStderr("agent connected");
  }
  std::unique_ptr<refviewer::Viewer> viewer() {
    refviewer::ViewerOptions o;
    o.timeoutMs = 60000;
    std::string error;
    std::unique_ptr<refviewer::Viewer> v = desktopViewer(connectRetrying(port_), o, &error);
    // Not fatal, so a null pointer can be returned; callers check it before use.
    EXPECT_TRUE(v) << error << "\n" << server_.err();
    return v;
  }
  // Until the helper runs (a new one when `other` is given); -1 after the limit.
  pid_t helperPid(pid_t other = -1) {
    // 600 looks 100 ms apart, about a minute. The default `other` of -1 excludes nothing, since
    // only positive pids are accepted.
    for (int i = 0; i < 600; i++) {
      pid_t pid = findProgram(helperPath_, server_.pid());
      if (pid > 0 && pid != other) return pid;
      sleepMs(100);
    }
    return -1;
  }
  static uid_t ownerOf(pid_t pid) {
    struct stat st;
    // The owner of a process's directory in /proc is normally its effective user. A process that
    // is gone gives uid_t(-1), which does not match the account.
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  }

  Xvfb x_;
  RunProgram server_;
  std::string user_, home_, helperPath_;
  uid_t uid_ = 0;
  int port_ = 0;
  bool ready_ = false;
};

TEST_F(ServeFopsTest, TheViewerProgramListsRenamesAndDeletesInTheAccountsHome) {
  std::string report = "quarterly", inner = "x";
  plant("report.txt", &report);
  plant("old", nullptr);
  plant("old/inner", &inner);
  ASSERT_TRUE(startServer()) << server_.err();
  RunProgram viewer;
  // The requests are numbered in the order given: 1 lists, 2 renames, 3 deletes, 4 makes a folder
  // and 5 lists again, so the second listing shows the result of the three changes.
  viewer.start(REFVIEWER_PATH, {"-timeout", "60000", "-fopslist", "", "-fopsrename",
                                "report.txt/renamed.txt", "-fopsdelete", "old", "-fopsmkdir",
                                "made", "-fopslist", "", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_EQ(viewer.wait(120), 0) << viewer.out() << viewer.err() << "\n" << server_.err();
  EXPECT_EQ(namesAndKinds(lines(viewer.out())),
            (std::vector<std::string>{"fops 1 ok", "entry old d", "entry report.txt f", "fops 2 ok",
                                      "fops 3 ok", "fops 4 ok", "fops 5 ok", "entry made d",
                                      "entry renamed.txt f"}));
  // Read from the raw output, because namesAndKinds drops sizes. "quarterly" has 9 bytes, and the
  // rename keeps them.
  EXPECT_NE(viewer.out().find("entry renamed.txt 9 "), std::string::npos) << "the size";
  // The folder was not empty: old/inner had to go with it.
  EXPECT_FALSE(exists("old"));
  EXPECT_TRUE(exists("renamed.txt"));
  struct stat st;
  ASSERT_EQ(stat((home_ + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_) << "made by the account, not by root";
}

TEST_F(ServeFopsTest, AKilledHelperFailsTheViewerAndTheNextRequestGetsAFreshOne) {
  ASSERT_TRUE(startServer()) << server_.err();
  std::unique_ptr<refviewer::Viewer> v = viewer();
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->serverExtensions().count("SFops")) << server_.err();
  FopsClient client(*v);
  try {
    uint32_t first = client.send(FopsRequest{FopsRequest::kMkdir, "", "one", ""});
    FopsAnswer a = client.next(false);
    EXPECT_EQ(a.id, first);
    EXPECT_TRUE(a.ok) << a.error;
    // The first answer has arrived, so a helper has already served this viewer.
    pid_t pid = helperPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ownerOf(pid), uid_);

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The killed helper shows up as a notice instead of an answer, and it has to be read before
    // the answer to the next request.
    EXPECT_EQ(client.next(false).notice, "FopsFailed");

    uint32_t second = client.send(FopsRequest{FopsRequest::kMkdir, "", "two", ""});
    a = client.next(false);
    EXPECT_EQ(a.id, second) << "no earlier request is answered again";
    EXPECT_TRUE(a.ok) << a.error;
    uint32_t third = client.send(FopsRequest{FopsRequest::kList, "", "", ""});
    a = client.next(true);
    EXPECT_EQ(a.id, third);
    // The home started empty, so these two folders are all there is: "one" from the killed helper
    // and "two" made after it. Fatal, because the entries are indexed next.
    ASSERT_EQ(a.entries.size(), 2u);
    EXPECT_EQ(a.entries[0].name, "one");
    EXPECT_EQ(a.entries[1].name, "two");
    // Passing the killed pid makes the search wait for a different process.
    pid_t fresh = helperPid(pid);
    EXPECT_GT(fresh, 0);
    EXPECT_EQ(ownerOf(fresh), uid_);
  } catch (const plat::Exception& e) {
    FAIL() << e.str() << "\n" << server_.err();
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << server_.err();
  }
}

}  // namespace
}  // namespace qorSvr
