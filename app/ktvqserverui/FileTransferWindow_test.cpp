// ktvqserverui as a process on a private Xvfb, with the test as its server
// on the channel "Ui": file transfer switched on shows the file-transfer
// window and announces its endpoint; only a connection that sends the
// announced 8 bytes is admitted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/ktvqserverui/UiProcess_test.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/ProxyRelayFixture_test.h"

namespace ui {
namespace {

using test::Announcement;
using test::UiProcess;
using test::Xvfb;
using Clock = std::chrono::steady_clock;
constexpr const char* kTitle = "Korvane Lumaris - File Transfer";

// Output of a command run to its end.
std::string run(const std::string& display, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// The id of the visible window with that title, polling; empty when none
// came within a generous limit.
std::string findWindow(const std::string& display, const char* title, int seconds = 60) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    std::string out = run(display, {"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                                    std::string("^") + title + "$"});
    if (!out.empty()) return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

bool windowGone(const std::string& display, const char* title, int seconds) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    if (run(display, {"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                      std::string("^") + title + "$"})
            .empty())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool windowShown(const std::string& display, const char* title) {
  return !findWindow(display, title).empty();
}

// Keys typed into a window as a person would.
void typeInto(const std::string& display, const std::string& window,
              const std::vector<std::string>& xdotoolArgs) {
  run(display, {"/usr/bin/xdotool", "windowfocus", "--sync", window});
  std::vector<std::string> args{"/usr/bin/xdotool"};
  args.insert(args.end(), xdotoolArgs.begin(), xdotoolArgs.end());
  run(display, args);
}

// A TCP connection to "127.0.0.1::PORT" that sends `key`.
int connectWith(const std::string& endpoint, const std::array<uint8_t, 8>& key) {
  size_t colons = endpoint.rfind("::");
  if (colons == std::string::npos || endpoint.substr(0, colons) != "127.0.0.1") return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::stoi(endpoint.substr(colons + 2))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      write(fd, key.data(), key.size()) != ssize_t(key.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes the peer sent, up to n, within a generous limit.
std::string readSome(int fd, size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) break;
    char buf[256];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

// The peer closed the connection (within a generous limit).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) return false;
  char c;
  return read(fd, &c, 1) == 0;
}

// "Send files..." of the freshly shown window driven from the keyboard (the
// viewer choice, then the button), the chooser given `path`; false when it
// never took it.
bool sendFromTheKeyboard(const std::string& display, const std::string& path) {
  std::string window = findWindow(display, kTitle);
  if (window.empty()) return false;
  typeInto(display, window, {"key", "Tab", "Tab", "space"});
  std::string dialog = findWindow(display, "Korvane Lumaris - Send files");
  if (dialog.empty()) return false;
  // The chooser may still be filling itself and drop what is typed: type
  // the path again until it takes it and closes.
  for (int tries = 0; tries < 10; tries++) {
    typeInto(display, dialog, {"key", "ctrl+l", "ctrl+a"});
    typeInto(display, dialog, {"type", "--delay", "20", path});
    typeInto(display, dialog, {"key", "Return"});
    if (windowGone(display, "Korvane Lumaris - Send files", 5)) return true;
  }
  return false;
}

class FileTransferWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
    if (x_.name().empty()) GTEST_SKIP() << "no Xvfb";
  }
  Xvfb x_;
};

TEST_F(FileTransferWindowTest, EnabledShowsTheWindowAndAdmitsOnlyTheAnnouncedKey) {
  UiProcess ui(x_.name(), {});
  ui.server().fileTransferUi(true);
  Announcement a = ui.server().nextAnnouncement();
  EXPECT_TRUE(windowShown(x_.name(), kTitle));
  ASSERT_EQ(a.endpoint.rfind("127.0.0.1::", 0), 0u) << a.endpoint;
  // Without FetchDir, files go to ~/Downloads, made when missing.
  struct stat st;
  EXPECT_EQ(stat((ui.home() / "Downloads").c_str(), &st), 0);

  std::array<uint8_t, 8> wrong = a.key;
  wrong[7] ^= 1;
  int bad = connectWith(a.endpoint, wrong);
  ASSERT_GE(bad, 0);
  EXPECT_TRUE(closedByPeer(bad));
  ::close(bad);

  int good = connectWith(a.endpoint, a.key);
  ASSERT_GE(good, 0);
  // The value admits once.
  int again = connectWith(a.endpoint, a.key);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(closedByPeer(again));
  ::close(again);
  // The server's connection going makes the window announce a new value.
  ::close(good);
  Announcement b = ui.server().nextAnnouncement();
  EXPECT_EQ(b.endpoint, a.endpoint);
  EXPECT_NE(b.key, a.key);
  ui.server().close();
}

// The file chooser of "Send files..." driven from the keyboard: the picked
// file is advertised to the server as a share.
TEST_F(FileTransferWindowTest, SendFilesOffersThePickedFileToTheServer) {
  UiProcess ui(x_.name(), {});
  // Picked from the home folder by a short name: a long path through a busy
  // /tmp was once taken half typed while the chooser was still completing.
  std::ofstream(ui.home() / "picked-for-sending.txt") << "picked\n";
  ui.server().fileTransferUi(true);
  Announcement a = ui.server().nextAnnouncement();
  int server = connectWith(a.endpoint, a.key);
  ASSERT_GE(server, 0);
  ASSERT_TRUE(sendFromTheKeyboard(x_.name(), "~/picked-for-sending.txt"));
  // One V4 frame: its header, then ShareCtrl (1), a share id, advertise (0).
  std::string frame = readSome(server, 11);
  ASSERT_EQ(frame.size(), 11u);
  EXPECT_NE(uint8_t(frame[0]) & 0x80, 0);
  EXPECT_EQ(frame.substr(2, 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(frame[10], 0);
  ::close(server);
  ui.server().close();
}

std::string randomBytes(size_t n) {
  std::mt19937_64 gen(7);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    for (size_t j = 0; j < 8 && i + j < n; j++) out[i + j] = char(v >> (8 * j));
  }
  return out;
}

// The server's end of the window's file channel, on a loop of its own.
struct ServerEnd {
  // Opens the window and connects to the endpoint it announces.
  bool open(UiProcess& ui) {
    ui.server().fileTransferUi(true);
    Announcement a = ui.server().nextAnnouncement();
    int fd = connectWith(a.endpoint, a.key);
    if (fd < 0) return false;
    far.attach(new io::TcpIo(fd, true, false));
    return true;
  }
  bool runUntil(const std::function<bool()>& done, int ms = 300000) {
    return iotest::runUntil(loop, done, ms);
  }

  io::FdSelectManager loop;
  ft::test::FarEnd far;
};

// Many megabytes each way through the real window program, whose loop is
// driven by its descriptors, with the test as its server: a file picked in
// "Send files..." reaches the server whole, and a file the server offers
// lands whole in the download folder, its share then released.
TEST_F(FileTransferWindowTest, SixtyFourMiBEachWayArriveWhole) {
  plat::FileTestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string bytes = randomBytes(64u << 20);
  std::string picked = dir.write("picked.bin", bytes);
  UiProcess ui(x_.name(), {"FetchDir=" + (dir / "fetched")});
  ServerEnd end;
  ASSERT_TRUE(end.open(ui));
  ft::test::FarEnd& server = end.far;

  ASSERT_TRUE(sendFromTheKeyboard(x_.name(), picked));
  ASSERT_TRUE(end.runUntil([&] { return server.ready.size() == 1; }));
  ft::test::MemStream sink;
  server.fetch("picked.bin", 0, &sink);
  ASSERT_TRUE(end.runUntil([&] { return sink.ends == 1; })) << sink.received.size();
  EXPECT_EQ(sink.endText, "");
  EXPECT_TRUE(sink.received == bytes) << sink.received.size() << " bytes";

  std::vector<std::unique_ptr<ft::FileProxy>> files;
  files.push_back(std::make_unique<ft::test::MemFileProxy>("offered.bin", bytes));
  uint32_t share = server.share(std::move(files));
  ASSERT_TRUE(end.runUntil([&] { return server.released.size() == 1; }));
  EXPECT_EQ(server.released[0], share);
  EXPECT_TRUE(ft::test::readFile(dir / "fetched/offered.bin") == bytes);
  ui.server().close();
}

// Bytes of a file, or -1 when there is none.
long long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A window killed while a file arrives leaves nothing under the file's name,
// only its partial file, which the next window removes when it starts.
TEST_F(FileTransferWindowTest, KilledWhileAFileArrivesLeavesNoTruncatedFile) {
  plat::FileTestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string fetched = dir / "fetched";
  auto partialSize = [&] {
    std::vector<std::string> partial = ft::test::partialFiles(fetched);
    return partial.size() == 1 ? fileSize(fetched + "/" + partial[0]) : -1;
  };
  {
    UiProcess ui(x_.name(), {"FetchDir=" + fetched});
    ServerEnd end;
    ASSERT_TRUE(end.open(ui));
    // Far more than the sockets between them hold once the test stops
    // sending.
    std::vector<std::unique_ptr<ft::FileProxy>> files;
    files.push_back(
        std::make_unique<ft::test::MemFileProxy>("big.bin", std::string(32u << 20, 'b')));
    end.far.share(std::move(files));
    ASSERT_TRUE(end.runUntil(
        [&] { return partialSize() > 0 || fileSize(fetched + "/big.bin") > 0; }, 60000));
    ui.kill9();
    EXPECT_EQ(fileSize(fetched + "/big.bin"), -1);
    EXPECT_GT(partialSize(), 0);
  }
  UiProcess again(x_.name(), {"FetchDir=" + fetched, "FileTransferWindow=1"});
  EXPECT_TRUE(again.logged("left by a transfer that did not end")) << again.log();
  EXPECT_TRUE(ft::test::partialFiles(fetched).empty());
  EXPECT_EQ(fileSize(fetched + "/big.bin"), -1);
  again.server().close();
}

TEST_F(FileTransferWindowTest, CommandLineOptionOpensTheWindow) {
  plat::FileTestDir fetch;
  ASSERT_TRUE(fetch.ok());
  UiProcess ui(x_.name(), {"FileTransferWindow=1", "FetchDir=" + (fetch / "made")});
  EXPECT_TRUE(windowShown(x_.name(), kTitle));
  // The download folder is made when missing.
  struct stat st;
  EXPECT_EQ(stat((fetch / "made").c_str(), &st), 0);
  EXPECT_NE(stat((ui.home() / "Downloads").c_str(), &st), 0);
  ui.server().close();
}

}  // namespace
}  // namespace ui
