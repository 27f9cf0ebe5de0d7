// `ktvqserver-x11 -connTransfer`: a viewer's socket handed on standard input
// to a running virtual-mode server, end to end with the real programs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Viewer.h"

namespace qorSvr {
namespace {

// Runs the transfer mode with `viewerEnd` as standard input and, when
// `outcomeFd` is set, standard error also as descriptor 3.
int transfer(RunProgram& run, const Xvfb& x, int viewerEnd, bool outcomeFd) {
  run.env = {{"DISPLAY", x.name()}};
  const std::string& program = serverProgram();
  run.start(program, {}, [&] {
    dup2(viewerEnd, 0);
    if (outcomeFd)
      dup2(2, 3);
    else
      ::close(3);
    execl(program.c_str(), program.c_str(), "-virtual", "-connTransfer",
          static_cast<char*>(nullptr));
    return 97;
  });
  return run.wait(60);
}

class ServeConnTransferTest : public ::testing::Test {
 protected:
  Xvfb x;
};

TEST_F(ServeConnTransferTest, AFreshSocketBecomesAViewerOfTheRunningServer) {
  ASSERT_FALSE(x.name().empty());
  Server server(x, {"StartUI=0"});
  // Up, with its agent, before anything is handed to it.
  ASSERT_NE(server.viewer(), nullptr) << server.run.err();
  for (bool outcomeFd : {true, false}) {
    SCOPED_TRACE(outcomeFd ? "descriptor 3 given" : "no descriptor 3");
    int fds[2];
    ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
    RunProgram sender;
    EXPECT_EQ(transfer(sender, x, fds[0], outcomeFd), 0) << sender.err();
    if (outcomeFd) {
      EXPECT_NE(sender.err().find("Transfer succeeded"), std::string::npos);
    }
    ::close(fds[0]);

    // The server speaks first on the handed-over socket, as to any viewer.
    refviewer::Viewer v(fds[1], true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 30000;
    try {
      v.handshake(options);
      v.setEncodings({refviewer::encoding::kRaw});
      v.requestUpdate(false);
      v.readUntilUpdateEnd();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << server.run.err();
    } catch (const plat::Exception& e) {
      ADD_FAILURE() << e.str() << "\n" << server.run.err();
    }
    EXPECT_EQ(v.framebuffer().width(), kWidth);
    EXPECT_EQ(v.framebuffer().height(), kHeight);
  }
  EXPECT_NE(server.run.err().find("Connection transfer complete"), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(ServeConnTransferTest, ASenderOfAnotherAccountFailsAndTheSocketIsUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the sender as another account";
  ASSERT_FALSE(x.name().empty());
  Server server(x, {"StartUI=0"});
  ASSERT_NE(server.viewer(), nullptr) << server.run.err();
  int fds[2];
  ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
  RunProgram sender;
  sender.asUser = 65534;
  EXPECT_EQ(transfer(sender, x, fds[0], true), 1) << sender.err();
  EXPECT_EQ(sender.err().find("Transfer succeeded"), std::string::npos);
  // Nobody wrote to the viewer, and the connection still carries bytes.
  const char text[] = "ping";
  ASSERT_EQ(::write(fds[1], text, 4), 4);
  char got[4] = {};
  ASSERT_EQ(::read(fds[0], got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace qorSvr
