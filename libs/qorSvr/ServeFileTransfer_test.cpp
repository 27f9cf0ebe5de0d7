// File transfer end to end: the server on a private Xvfb starts its real
// ktvqserverui with the file-transfer window open and a download folder of
// the test's own; reference viewer programs log in over 5.0 as the standard
// user (who may transfer files) or the view-only user (who may not) and send
// or fetch files through the server. Every process is stopped by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kqcore/base/plat/Dir.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/TwoUsers_test.h"
#include "libs/qorSvr/Xdotool_test.h"

namespace qorSvr::serveft {
namespace {

constexpr const char* kWindowTitle = "Korvane Lumaris - File Transfer";
constexpr const char* kChooserTitle = "Korvane Lumaris - Send files";

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string randomBytes(size_t n) {
  std::mt19937_64 gen(std::random_device{}());
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    for (size_t j = 0; j < 8 && i + j < n; j++) out[i + j] = char(v >> (8 * j));
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  if (d) closedir(d);
  return out;
}

// Until the file holds exactly `bytes`; its content by then.
std::string waitForContent(const std::string& path, const std::string& bytes, int seconds = 30) {
  std::string got;
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(200)) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && size_t(st.st_size) == bytes.size() &&
        (got = readFile(path)) == bytes)
      return got;
  }
  return got;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The share number of the first "Advertised" line, or "".
std::string advertisedShare(const std::string& out) {
  size_t at = out.find("Advertised ");
  if (at == std::string::npos) return {};
  at += 11;
  return out.substr(at, out.find('\n', at) - at);
}

class ServeFileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }

  // The server with the window fetching into `fetchDir`, once the window's
  // connection from the server is there.
  void startServer(const std::string& fetchDir) {
    std::vector<std::string> security = config_.args();
    security.push_back("_UiArgs=FetchDir=" + fetchDir + " FileTransferWindow=1");
    server_ = std::make_unique<Server>(x_, std::vector<std::string>{}, freePort(), security);
    ASSERT_TRUE(server_->run.waitForStderr("agent connected")) << server_->run.err();
    ASSERT_TRUE(server_->run.waitForStderr("Server connected from")) << server_->run.err();
  }
  // A reference viewer logged in as the standard user (rights "d", with
  // "t") or the view-only user (rights "v"), running the file-transfer
  // options.
  void startViewer(RunProgram& viewer, bool mayTransfer, const std::vector<std::string>& ft) {
    TwoUsers::startViewer(viewer, server_->port(), mayTransfer, ft);
  }
  // Until the server has logged in that many viewers with these rights.
  bool waitForLogins(const std::string& rights, size_t n) {
    std::string text = "(" + rights + " permissions)";
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(100))
      if (count(server_->run.err(), text) >= n) return true;
    return false;
  }
  std::string uiProgram() const {
    return serverProgram().substr(0, serverProgram().rfind('/')) + "/ktvqserverui";
  }
  std::string err() const { return server_ ? server_->run.err() : std::string(); }

  Xvfb x_;
  TwoUsers config_;
  RunProgram files_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServeFileTransferTest, ViewerSendsABigFileAndATreeToTheWindowsFolderOnlyWithT) {
  std::string fetch = files_.dir() + "/fetched", src = files_.dir() + "/src";
  ASSERT_EQ(mkdir(fetch.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/tree/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/tree/sub/empty").c_str(), 0755), 0);
  const std::string big = randomBytes(50u << 20), small = "a small file\n",
                    inner = randomBytes(70000), refused = "not to be moved\n";
  writeFile(src + "/big.bin", big);
  writeFile(src + "/tree/a.txt", small);
  writeFile(src + "/tree/sub/b.bin", inner);
  writeFile(src + "/refused.txt", refused);
  startServer(fetch);
  if (HasFatalFailure()) return;

  // The viewer without "t" offers its file first: the window must never
  // get it.
  RunProgram denied;
  startViewer(denied, false, {"-ftsend", src + "/refused.txt"});
  ASSERT_TRUE(waitForLogins("v", 1)) << denied.out() << denied.err() << err();

  RunProgram sender;
  startViewer(sender, true, {"-ftsend", src + "/big.bin", "-ftsend", src + "/tree"});
  ASSERT_EQ(sender.wait(150), 0) << sender.out() << sender.err() << err();
  EXPECT_NE(sender.out().find("Served big.bin 52428800"), std::string::npos) << sender.out();
  // The window may still be writing the last of it on a loaded machine.
  std::string got = waitForContent(fetch + "/big.bin", big, 60);
  EXPECT_TRUE(got == big) << got.size() << " bytes\n" << err();

  EXPECT_EQ(waitForContent(fetch + "/tree/a.txt", small), small);
  EXPECT_TRUE(waitForContent(fetch + "/tree/sub/b.bin", inner) == inner);
  struct stat st;
  EXPECT_TRUE(stat((fetch + "/tree/sub/empty").c_str(), &st) == 0 && S_ISDIR(st.st_mode));

  // By now the earlier share would have been fetched too.
  EXPECT_FALSE(exists(fetch + "/refused.txt"));
  EXPECT_EQ(denied.out().find("Served"), std::string::npos) << denied.out();
  denied.signal(SIGTERM);
  denied.wait(60);
  EXPECT_EQ(entries(fetch).size(), 2u) << "only big.bin and tree";
  EXPECT_EQ(server_->terminate(), 0) << err();
}

// A viewer that ends as soon as its one big file is served, while the
// window is still taking the rest from the server: the window still ends
// the file well, logs it received and shows its row done.
TEST_F(ServeFileTransferTest, AViewerThatEndsOnceItsFileIsServedLeavesItWholeAndDone) {
  std::string fetch = files_.dir() + "/fetched", file = files_.dir() + "/last.bin";
  ASSERT_EQ(mkdir(fetch.c_str(), 0755), 0);
  const std::string bytes = randomBytes(64u << 20);
  writeFile(file, bytes);
  startServer(fetch);
  if (HasFatalFailure()) return;
  RunProgram sender;
  startViewer(sender, true, {"-ftsend", file});
  ASSERT_EQ(sender.wait(150), 0) << sender.out() << sender.err() << err();
  EXPECT_NE(sender.out().find("Served last.bin 67108864"), std::string::npos) << sender.out();
  EXPECT_TRUE(server_->run.waitForStderr("FtWindowSide: last.bin received", 120)) << err();
  EXPECT_TRUE(server_->run.waitForStderr("FileTransferWindow: last.bin: Download complete", 60))
      << err();
  EXPECT_TRUE(readFile(fetch + "/last.bin") == bytes);
  EXPECT_EQ(server_->terminate(), 0) << err();
}

TEST_F(ServeFileTransferTest, OneShareFromTheWindowReachesTwoViewersAndIsWithdrawnFromBoth) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
  std::string fetch = files_.dir() + "/fetched", file = files_.dir() + "/shared.bin";
  ASSERT_EQ(mkdir(fetch.c_str(), 0755), 0);
  const std::string bytes = randomBytes(5u << 20);
  writeFile(file, bytes);
  std::vector<std::string> dirs;
  for (const char* name : {"a", "b", "denied", "c", "d"}) {
    dirs.push_back(files_.dir() + "/" + name);
    ASSERT_EQ(mkdir(dirs.back().c_str(), 0755), 0);
  }
  startServer(fetch);
  if (HasFatalFailure()) return;

  // Two viewers fetch in full; two more with a one-byte window, so that
  // they are still at it when the share is withdrawn.
  RunProgram denied, a, b, c, d;
  startViewer(denied, false, {"-ftfetch", dirs[2]});
  startViewer(a, true, {"-ftfetch", dirs[0]});
  startViewer(b, true, {"-ftfetch", dirs[1]});
  startViewer(c, true, {"-ftfetch", dirs[3], "-ftwindow", "1"});
  startViewer(d, true, {"-ftfetch", dirs[4], "-ftwindow", "1"});
  ASSERT_TRUE(waitForLogins("v", 1) && waitForLogins("d", 4)) << err();

  // "Send files..." after the viewer choice (all of them), then the path
  // typed into the chooser until it takes it and closes.
  std::string window = findVisibleWindow(x_.name(), kWindowTitle);
  ASSERT_FALSE(window.empty()) << err();
  typeInto(x_.name(), window, {"key", "Tab", "Tab", "space"});
  std::string chooser = findVisibleWindow(x_.name(), kChooserTitle);
  ASSERT_FALSE(chooser.empty()) << err();
  bool taken = false;
  for (int tries = 0; tries < 10 && !taken; tries++) {
    typeInto(x_.name(), chooser, {"key", "ctrl+l", "ctrl+a"});
    typeInto(x_.name(), chooser, {"type", "--delay", "20", file});
    typeInto(x_.name(), chooser, {"key", "Return"});
    taken = visibleWindowGone(x_.name(), kChooserTitle, 5);
  }
  ASSERT_TRUE(taken) << err();

  for (size_t i : {3u, 4u})
    for (auto end = Clock::now() + std::chrono::seconds(60);
         Clock::now() < end && !exists(dirs[i] + "/shared.bin");)
      sleepMs(50);
  ASSERT_TRUE(exists(dirs[3] + "/shared.bin") && exists(dirs[4] + "/shared.bin"))
      << c.out() << d.out() << err();
  EXPECT_EQ(advertisedShare(c.out()), advertisedShare(a.out()));
  EXPECT_EQ(advertisedShare(d.out()), advertisedShare(a.out()));
  // Held still meanwhile, so that they do not slow the others down.
  c.signal(SIGSTOP);
  d.signal(SIGSTOP);

  for (RunProgram* v : {&a, &b}) {
    EXPECT_EQ(v->wait(150), 0) << v->out() << v->err() << err();
    EXPECT_NE(v->out().find("Fetched shared.bin 5242880"), std::string::npos) << v->out();
  }
  EXPECT_NE(advertisedShare(a.out()), "");
  EXPECT_EQ(advertisedShare(a.out()), advertisedShare(b.out())) << a.out() << b.out();
  EXPECT_TRUE(readFile(dirs[0] + "/shared.bin") == bytes);
  EXPECT_TRUE(readFile(dirs[1] + "/shared.bin") == bytes);

  // The window has no withdraw action of its own: its shares are withdrawn
  // when its connection to the server goes.
  pid_t ui = findProgram(uiProgram(), server_->run.pid());
  ASSERT_GT(ui, 0);
  kill(ui, SIGTERM);
  c.signal(SIGCONT);
  d.signal(SIGCONT);
  std::string withdrawn = "Withdrawn " + advertisedShare(a.out());
  for (RunProgram* v : {&c, &d}) {
    EXPECT_EQ(v->wait(90), 3) << v->out() << v->err() << err();
    EXPECT_NE(v->out().find(withdrawn), std::string::npos) << v->out();
    EXPECT_NE(v->out().find("FileError: shared.bin: withdrawn by source"), std::string::npos)
        << v->out();
  }
  EXPECT_TRUE(entries(dirs[3]).empty() && entries(dirs[4]).empty()) << "partial files left";

  // The viewer without "t" saw none of it.
  denied.signal(SIGTERM);
  denied.wait(60);
  EXPECT_EQ(denied.out().find("Advertised"), std::string::npos) << denied.out();
  EXPECT_TRUE(entries(dirs[2]).empty());
  EXPECT_EQ(server_->terminate(), 0) << err();
}

// The window's folder is a 1 MiB tmpfs of the test's own; a 4 MiB file does
// not fit.
TEST_F(ServeFileTransferTest, AFullFileSystemFailsTheSenderAndLeavesNoPartialFile) {
  std::string fetch = files_.dir() + "/small";
  ASSERT_EQ(mkdir(fetch.c_str(), 0755), 0);
  if (geteuid() != 0 || !sysauth::test::run("mount -t tmpfs -o size=1m kqfttmpfs " + fetch))
    GTEST_SKIP() << "a tmpfs cannot be mounted here";
  struct Unmount {
    std::string dir;
    ~Unmount() { sysauth::test::run("umount -l " + dir); }
  } unmount{fetch};
  std::string file = files_.dir() + "/toobig.bin";
  writeFile(file, randomBytes(4u << 20));
  startServer(fetch);
  if (HasFatalFailure()) return;

  RunProgram sender;
  startViewer(sender, true, {"-ftsend", file});
  EXPECT_EQ(sender.wait(150), 3) << sender.out() << sender.err() << err();
  EXPECT_NE(sender.out().find("FileError: "), std::string::npos) << sender.out();
  std::vector<std::string> left = entries(fetch);
  for (auto end = Clock::now() + std::chrono::seconds(120); Clock::now() < end && !left.empty();
       sleepMs(100))
    left = entries(fetch);
  EXPECT_TRUE(left.empty()) << left.front() << "\n" << err();
  EXPECT_EQ(server_->terminate(), 0) << err();
}

}  // namespace
}  // namespace qorSvr::serveft
