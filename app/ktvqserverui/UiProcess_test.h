// ktvqserverui as a process on a private Xvfb, with the test as its server
// on the channel "Ui" over a socket pair.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/libs/xagent/XServerStart_test.h"

namespace ui::test {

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

struct Announcement {
  std::string endpoint;
  std::array<uint8_t, 8> key{};
};

// The test's end of the channel "Ui", blocking.
class UiServer : public io::MsgIpc::Callback, public io::MsgIpc::Reader {
 public:
  explicit UiServer(int fd) : fd_(fd), ipc_(this, "Ui", true) {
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
  // A message whose body is one U8-length string.
  void sendString8(const char* name, const std::string& text) {
    rdr::FramedOutStream& os = ipc_.writeMsg(name);
    os.writeString8(text.c_str());
    os.endMsg(true);
  }
  void close() { ipc_.close(false); }
  // For messages of other kinds, status databases and other readers on this end.
  io::MsgIpc& channel() { return ipc_; }
  // True when the user interface has sent something within `ms`.
  bool readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

 private:
  void ipcClosed(io::MsgIpc*) override {}
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    last_.endpoint = in.readString8(true).c_str();
    const uint8_t* key = in.readBytes(last_.key.data(), 8);
    std::copy(key, key + 8, last_.key.begin());
    got_ = true;
    return true;
  }

  int fd_;
  io::MsgIpc ipc_;
  Announcement last_;
  bool got_ = false;
};

// ktvqserverui on the display, its channel on a socket pair.
class UiProcess {
 public:
  // A non-zero `asUser`: run as that user through the program's own
  // "-setuidhelper", its home owned by that user.
  UiProcess(const std::string& display, const std::vector<std::string>& options, uid_t asUser = 0) {
    // Its download folder is made below its home.
    if (!home_.ok()) return;
    std::vector<std::string> args{KTVQSERVERUI_PATH};
    if (asUser) {
      if (chown(home_.path().c_str(), asUser, asUser) != 0) return;
      // A copy that the user may run and root trusts, wherever the build
      // tree is.
      copy_ = std::make_unique<os::TestProgramCopy>(KTVQSERVERUI_PATH,
                                                    os::TestProgramCopy::rootTrustedBase());
      if (!copy_->ok()) return;
      args = {copy_->path(), "-setuidhelper", std::to_string(asUser), copy_->path()};
    }
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("3");
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      setenv("HOME", home_.path().c_str(), 1);
      dup2(sv[1], 3);
      int log = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log >= 0) dup2(log, 2);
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
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", log().c_str());
  }
  UiServer& server() { return *server_; }
  const plat::FileTestDir& home() const { return home_; }
  // Ends it at once, as a crash or kill -9 would.
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // What it wrote on its standard error so far.
  std::string log() const { return plat::FileTestDir::read(logPath()); }
  // True once its log holds `text`, within a generous limit.
  bool logged(const std::string& text) const {
    for (int i = 0; i < 600; i++) {
      if (log().find(text) != std::string::npos) return true;
      ::poll(nullptr, 0, 50);
    }
    return false;
  }

 private:
  std::string logPath() const { return home_ / "stderr.log"; }

  plat::FileTestDir home_;
  std::unique_ptr<os::TestProgramCopy> copy_;
  pid_t pid_ = -1;
  std::unique_ptr<UiServer> server_;
};

}  // namespace ui::test
