// The file-transfer module on a test core: the "Ui" channel is a real
// socket pair, the window a real loopback listener of the test.
#include "libs/ft/SModuleFt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/io/TcpTestUtil_test.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ftCommon/ShareFiles.h"
#include "libs/score/TestCore_test.h"

namespace ft {
namespace {

// Records each setExtension call instead of acting on it, so that a test can look at the last pair
// of extension and state.
struct Core : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    extensions.emplace_back(ext, enable);
  }
  std::vector<std::pair<rfb::SExtension*, bool>> extensions;
};

// The user interface's end of "Ui".
struct Ui : io::MsgIpc::Callback, io::MsgIpc::Reader {
  Ui() {
    ipc = &channel;
    channel.addReader("FileTransferUi", this);
  }
  ~Ui() override {
    // Members are destroyed after this body, so the reader leaves while the channel still exists.
    channel.removeReader(this);
    ipc = nullptr;
  }
  void ipcClosed(io::MsgIpc*) override {}
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    // The two bytes come in the order in which setEnabled writes them; enabled without a viewer
    // becomes "1,0".
    int enabled = in.readU8();
    int viewers = in.readU8();
    states.push_back(std::to_string(enabled) + "," + std::to_string(viewers));
    return true;
  }
  // Follows the layout that readMsg expects: a short string, then 8 bytes. The length is fixed, so
  // `echo` needs no terminator but must have at least 8 bytes.
  void sendEndpoint(const std::string& endpoint, const char* echo) {
    rdr::FramedOutStream& os = channel.writeMsg("ftEndpoint");
    os.writeString8(endpoint.c_str());
    os.writeBytes(echo, 8);
    os.endMsg(true);
  }
  io::MsgIpc channel{this, "Ui"};
  std::vector<std::string> states;
};

struct ServerUiCallback : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override {}
};

class SModuleFtTest : public ::testing::Test {
 protected:
  // Both ends of "Ui" are ready before the module is made, because its constructor asks the core
  // for the channel once and adds its readers there.
  SModuleFtTest() {
    int fds[2];
    iotest::socketPair(fds);
    serverUi.ioAccept(new io::FdIo(fds[0], true, false));
    ui.channel.ioAccept(new io::FdIo(fds[1], true, false));
    core.uiIpc = &serverUi;
    module = std::make_unique<SModuleFt>(&core);

    // Non-blocking, so that acceptWindow can poll from the loop and the refusal test can find an
    // empty queue without hanging.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays 0, which makes the system pick a free one; getsockname reads it back for
    // endpoint().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SModuleFtTest() override {
    // The module goes before the sockets are closed here; its destructor still uses the core and
    // the channel, which are destroyed later as members.
    module.reset();
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
  }
  bool run(const std::function<bool()>& done) { return iotest::runUntil(loop, done); }
  // The server's connection to the window, with the bytes it wrote first.
  bool acceptWindow(std::string* first) {
    // Tried again until it holds: the first accepted descriptor is kept, and bytes are gathered
    // until there are 8, since TCP may deliver them in pieces. A read can take up to 16, so
    // comparing the whole string also shows extra bytes that came along.
    return run([&] {
      if (accepted < 0) accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) return false;
      char buf[16];
      ssize_t n = ::recv(accepted, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) first->append(buf, size_t(n));
      return first->size() >= 8;
    });
  }
  std::string endpoint() { return "127.0.0.1::" + std::to_string(port); }

  // Declared first and so destroyed last, after the channels and the module.
  io::FdSelectManager loop;
  ServerUiCallback serverUiCallback;
  io::MsgIpc serverUi{&serverUiCallback, "Ui"};
  Ui ui;
  Core core;
  std::unique_ptr<SModuleFt> module;
  int listener = -1;
  int accepted = -1;
  int port = 0;
};

TEST_F(SModuleFtTest, WindowEndpointIsConnectedAndTheBytesEchoed) {
  module->updateStatus(&core);
  ui.sendEndpoint(endpoint(), "\x01\x02\x03\x04\x05\x06\x07\x08");
  std::string first;
  ASSERT_TRUE(acceptWindow(&first));
  EXPECT_EQ(first, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  ASSERT_TRUE(run([&] { return module->windowExtension().connectionCount() == 1; }));

  // The window closes: its connection goes.
  ::close(accepted);
  // Keeps the destructor from closing the same descriptor a second time.
  accepted = -1;
  ASSERT_TRUE(run([&] { return module->windowExtension().connectionCount() == 0; }));
}

TEST_F(SModuleFtTest, OnlyNumericLoopbackEndpointsAreConnected) {
  // Refusals are visible only in the log, because readMsg catches the exception and reports it
  // there.
  iotest::ScopedLog log("SModuleFt:iotest:100");
  const std::string p = std::to_string(port);
  const std::vector<std::string> refused = {
      "localhost::" + p,         "0.0.0.0::" + p, "[::]::" + p, "[::ffff:127.0.0.1]::" + p,
      "127.0.0.1.invalid::" + p, "::" + p,        "127.0.0.1",  "[::1"};
  for (const std::string& e : refused) ui.sendEndpoint(e, "abcdefgh");
  ASSERT_TRUE(run([&] {
    return iotest::CaptureDest::instance().count("SModuleFt", "") >= int(refused.size());
  }));
  // One error each; the numeric ones name the reason.
  EXPECT_EQ(iotest::CaptureDest::instance().count("SModuleFt", ""), int(refused.size()));
  // Six of the eight end in one of the two loopback refusals of connectWindow; the other two are
  // logged with a different text.
  EXPECT_EQ(iotest::CaptureDest::instance().count("SModuleFt", "is not a loopback address"), 6);
  // Some more turns of the loop give a connect started by mistake time to reach the listener
  // before it is checked.
  for (int i = 0; i < 10; i++) loop.processEvents(10);
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "nothing connected";
  EXPECT_EQ(module->windowExtension().connectionCount(), 0u);

  // 127/8 is loopback as a whole.
  ui.sendEndpoint(endpoint(), "abcdefgh");
  std::string first;
  // The channel still works after eight refused endpoints, as readMsg accepted each message.
  ASSERT_TRUE(acceptWindow(&first));
  EXPECT_EQ(first, "abcdefgh");
}

TEST_F(SModuleFtTest, ShareFilesOffClosesWindowsAndTellsTheUserInterface) {
  module->updateStatus(&core);
  ASSERT_TRUE(run([&] { return ui.states.size() == 1; }));
  // The second number is 0 because this fixture sets up no server with authenticated clients.
  EXPECT_EQ(ui.states[0], "1,0");
  ASSERT_FALSE(core.extensions.empty());
  EXPECT_EQ(core.extensions.back(),
            std::make_pair(static_cast<rfb::SExtension*>(&module->viewerExtension()), true));

  ui.sendEndpoint(endpoint(), "12345678");
  std::string first;
  ASSERT_TRUE(acceptWindow(&first));
  ASSERT_TRUE(run([&] { return module->windowExtension().connectionCount() == 1; }));

  plat::BoolParameter& share = ftCommon::shareFilesParam();
  share.setParam(false, plat::kPriorityPreference);
  // Passing true enables nothing: the module reads the parameter, finds it off and closes the
  // window.
  module->clientsActive(true, &core);
  // The parameter is shared by the whole process, so it is turned on again as soon as
  // clientsActive has read it; otherwise later tests would find it off.
  share.setParam(true, plat::kPriorityPreference);
  // Checked without running the loop: the connection must be gone when clientsActive returns.
  EXPECT_EQ(module->windowExtension().connectionCount(), 0u);
  EXPECT_EQ(core.extensions.back(),
            std::make_pair(static_cast<rfb::SExtension*>(&module->viewerExtension()), false));
  ASSERT_TRUE(run([&] { return ui.states.size() == 2; }));
  EXPECT_EQ(ui.states[1], "0,0");
  // The window sees its connection end.
  ASSERT_TRUE(run([&] { return tcptest::peerClosed(accepted); }));
}

}  // namespace
}  // namespace ft
