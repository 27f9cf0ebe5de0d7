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
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/libs/xagent/XServerStart_test.h"

namespace ui {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTitle = "Korvane Lumaris - File Transfer";

class Xvfb {
 public:
  Xvfb() {
    xagent::test::StartedX x =
        xagent::test::startXServer(700 + getpid() % 200, 100, [](const std::string& name) {
          return std::vector<std::string>{"Xvfb",       name,        "-screen", "0",
                                          "800x600x24", "-nolisten", "tcp"};
        });
    pid_ = x.pid;
    name_ = x.name;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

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

bool windowShown(const std::string& display, const char* title) {
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    if (!run(display, {"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                       std::string("^") + title + "$"})
             .empty())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

struct Announcement {
  std::string endpoint;
  std::array<uint8_t, 8> key{};
};

// The test's end of the channel "Ui", blocking.
class UiServer : public io::MsgIpc::Callback, public io::MsgIpc::Reader {
 public:
  explicit UiServer(int fd) : ipc_(this, "Ui", true) {
    auto* io = new io::FdIo(fd, true, false, -1, -1, false);
    io->setTimeout(60000);
    ipc_.ioAccept(io);
    ipc_.addReader("ftEndpoint", this);
  }
  ~UiServer() override { ipc_.removeReader(this); }

  void fileTransferUi(bool enabled) {
    rdr::FramedOutStream& os = ipc_.writeMsg("FileTransferUi");
    os.writeU8(enabled);
    os.writeU8(enabled);
    os.endMsg(true);
  }
  Announcement nextAnnouncement() {
    got_ = false;
    ipc_.waitForMsg("ftEndpoint");
    return last_;
  }
  void close() { ipc_.close(false); }

 private:
  void ipcClosed(io::MsgIpc*) override {}
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    last_.endpoint = in.readString8(true).c_str();
    const uint8_t* key = in.readBytes(last_.key.data(), 8);
    std::copy(key, key + 8, last_.key.begin());
    got_ = true;
    return true;
  }

  io::MsgIpc ipc_;
  Announcement last_;
  bool got_ = false;
};

// ktvqserverui on the display, its channel on a socket pair.
class UiProcess {
 public:
  UiProcess(const std::string& display, const std::vector<std::string>& options) {
    // Its download folder is made below its home.
    if (!home_.ok()) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      setenv("HOME", home_.path().c_str(), 1);
      dup2(sv[1], 3);
      std::vector<std::string> args{KTVQSERVERUI_PATH};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back("3");
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(sv[1]);
    server_.reset(new UiServer(sv[0]));
  }
  ~UiProcess() {
    server_.reset();
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  UiServer& server() { return *server_; }
  const plat::FileTestDir& home() const { return home_; }

 private:
  plat::FileTestDir home_;
  pid_t pid_ = -1;
  std::unique_ptr<UiServer> server_;
};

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

// The peer closed the connection (within a generous limit).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) return false;
  char c;
  return read(fd, &c, 1) == 0;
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

TEST_F(FileTransferWindowTest, CommandLineOptionOpensTheWindow) {
  UiProcess ui(x_.name(), {"-FileTransferWindow"});
  EXPECT_TRUE(windowShown(x_.name(), kTitle));
  // The default download folder is made when missing.
  struct stat st;
  EXPECT_EQ(stat((ui.home() / "Downloads").c_str(), &st), 0);
  ui.server().close();
}

}  // namespace
}  // namespace ui
