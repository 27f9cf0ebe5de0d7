// The desktop link and the user agent manager against the stand-in agent
// program (fakeagent/FakeAgent_main.cpp), through a recording server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/base/rfb/UpdateTracker.h"
#include "kqcore/libs/svr/AgentMgrLauncher.h"
#include "kqcore/libs/svr/RecordingServer_test.h"
#include "kqcore/libs/svr/SDesktopAgent.h"

namespace svr {
namespace {

// The agent program where a server running as root will launch it.
const std::string& agentCopy() {
  // The copy is made on the first call and kept until the program ends, so the tests share one
  // file.
  static os::TestProgramCopy copy(SVR_FAKE_AGENT, os::TestProgramCopy::rootTrustedBase());
  return copy.path();
}

using test::RecordingServer;
using test::runUntil;
using test::Update;

// Signal 0 delivers nothing and only asks whether the process exists. An ended child that has not
// been waited for still exists, so true also means it was reaped. The guard keeps out -1, which
// agentPid() gives when no agent runs and which would address many processes.
bool processGone(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The clock counts in units of 100 ns: a difference of 30,000,000 is 3.0 s.
double secondsSince(plat::Time t) {
  return double(plat::getMonoTime() - t) / 1e7;
}

// Members are destroyed in reverse order, so desktop goes first, while the mgr and server it
// points to still exist, and loop goes last.
class AgentLinkTest : public ::testing::Test {
 protected:
  void launch(const char* mode) {
    mgr.setArguments({plat::String(agentCopy().c_str()), plat::String(mode)});
    desktop.start(&server);
    mgr.start(false);
  }

  // The notice shown before any agent is 300x200, so this size marks the agent's frame. A notice
  // that replaces a lost agent keeps 64x48, so after a loss this test alone is not enough.
  bool hasAgentFrame() { return server.pb && server.pb->getRect() == rfb::Rect(0, 0, 64, 48); }

  os::AppLoop loop;
  // The tests wait for log lines and count them, so these sources must reach the capture.
  os::TestLogCapture::Route route{
      "AgentMgrLauncher:oscap:100,AgentInitCheck:oscap:100,"
      "SDesktopAgent:oscap:100"};
  RecordingServer server;
  AgentMgrUser mgr;
  SDesktopAgent desktop{&mgr};
};

TEST_F(AgentLinkTest, NoticeBeforeAnyAgentThenGeometryPixelsAndOrderedUpdates) {
  desktop.start(&server);
  ASSERT_TRUE(server.pb);
  EXPECT_EQ(server.pb->getRect(), rfb::Rect(0, 0, 300, 200));
  int stride = 0, white = 0;
  const uint8_t* px = server.pb->getPixels(server.pb->getRect(), &stride);
  for (int i = 0; i < 300 * 200; i++) white += reinterpret_cast<const uint32_t*>(px)[i] != 0;
  EXPECT_GT(white, 50) << "the notice text is drawn";
  // No agent to answer a sync.
  EXPECT_FALSE(desktop.syncUpdates(1));
  // Ends the run without an agent, so that launch can start the desktop again.
  desktop.stop();

  launch("ok");
  ASSERT_TRUE(runUntil([&] { return hasAgentFrame() && server.updates.size() >= 3; }));
  EXPECT_TRUE(desktop.agentBuffer()->sharedMemReadOnly());
  // Each update moves the picture right by 8: the copy fills columns 8 to 63 from columns 0 to 55,
  // and the 8 columns left open are sent as changed. Together they cover the frame without
  // overlap.
  for (const Update& u : server.updates) {
    EXPECT_EQ(u.copied, rfb::Region(rfb::Rect(8, 0, 64, 48)));
    EXPECT_EQ(u.delta, rfb::Point(8, 0));
    EXPECT_EQ(u.changed, rfb::Region(rfb::Rect(0, 0, 8, 48)));
  }
  // The pattern: each row counts up by one per pixel and carries its row.
  // The agent paints it again for every request the server goes on making,
  // so one look may meet it half painted.
  auto patternHolds = [&] {
    const uint32_t* p =
        reinterpret_cast<const uint32_t*>(server.pb->getPixels(rfb::Rect(0, 0, 64, 48), &stride));
    // The bits above the lowest byte must equal the row, and the lowest byte must grow by 1. The
    // mask lets it wrap: in row 5, 0x5FF followed by 0x500 gives -255, which is 1 after the mask.
    for (int y = 0; y < 48; y++)
      for (int x = 0; x + 1 < 64; x++)
        if (p[y * stride + x] >> 8 != uint32_t(y) ||
            ((p[y * stride + x + 1] - p[y * stride + x]) & 0xff) != 1u)
          return false;
    return true;
  };
  ASSERT_TRUE(runUntil(patternHolds));

  // Makes a round trip: the key goes to the agent, which answers with a cut text naming it in
  // decimal, 0x61 being 97.
  desktop.keyEvent(0x61, true);
  ASSERT_TRUE(runUntil([&] { return !server.cutTexts.empty(); }));
  EXPECT_EQ(server.cutTexts[0], "key 97");

  // The agent's answer to a sync reaches the server with its id.
  EXPECT_TRUE(desktop.syncUpdates(42));
  ASSERT_TRUE(runUntil([&] { return !server.synced.empty(); }));
  // Exactly one id, so the sync with id 1 that was refused before the launch left nothing behind.
  EXPECT_EQ(server.synced, std::vector<uint32_t>{42});
}

TEST_F(AgentLinkTest, KilledAgentShowsPrivateNoticeAfter3sAndReturnsAfter5s) {
  launch("ok");
  ASSERT_TRUE(runUntil([&] { return hasAgentFrame(); }));
  // Kept to tell the relaunched agent from this one.
  pid_t first = mgr.agentPid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(runUntil([&] { return os::TestLogCapture::instance().count("Agent has shutdown"); }));
  plat::Time gone = plat::getMonoTime();
  ASSERT_TRUE(runUntil([&] { return desktop.agentBuffer()->isPrivate(); }));
  // Slightly under 3 s, because the clock is read only after the wait has noticed the log line.
  EXPECT_GE(secondsSince(gone), 2.9);
  // Same geometry, drawn in memory of the server's own.
  EXPECT_EQ(server.pb->getRect(), rfb::Rect(0, 0, 64, 48));
  // The dead agent's shared memory must be let go, not just covered by the notice.
  EXPECT_FALSE(desktop.agentBuffer()->hasSharedMem());
  ASSERT_TRUE(runUntil([&] { return mgr.agentPid() > 0 && mgr.agentPid() != first; }));
  EXPECT_GE(secondsSince(gone), 4.9);
  ASSERT_TRUE(runUntil([&] { return hasAgentFrame() && desktop.agentBuffer()->hasSharedMem(); }));
}

TEST_F(AgentLinkTest, WrongInitIsRefusedAndRelaunched) {
  launch("wrongmagic");
  ASSERT_TRUE(runUntil([&] { return mgr.agentPid() > 0; }));
  pid_t first = mgr.agentPid();
  ASSERT_TRUE(runUntil([&] {
    return os::TestLogCapture::instance().count(
        "agent version mismatch (0x12345678 != 0x7cca9ecb)");
  }));
  // The refusal itself sets the restart timer, by way of initFailed.
  EXPECT_TRUE(mgr.restartPending());
  ASSERT_TRUE(runUntil([&] { return mgr.agentPid() > 0 && mgr.agentPid() != first; }));
  EXPECT_TRUE(processGone(first));
  // The refused agent never reached the desktop link, so the first notice is still up.
  EXPECT_EQ(server.pb->getRect(), rfb::Rect(0, 0, 300, 200));
}

// The handshake times out after 5 s and the agent gets SIGTERM. The forced kill 2 s later falls
// inside the 5 s wait for the relaunch, so the old process is gone before the new one starts.
TEST_F(AgentLinkTest, SilentAgentIsTerminatedThenKilledBeforeTheRelaunch) {
  launch("noinit");
  ASSERT_TRUE(runUntil([&] { return mgr.agentPid() > 0; }));
  pid_t first = mgr.agentPid();
  ASSERT_TRUE(
      runUntil([&] { return os::TestLogCapture::instance().count("no response from agent"); }));
  // It ignores SIGTERM: 2 s later it is killed.
  ASSERT_TRUE(runUntil([&] { return os::TestLogCapture::instance().count("did not end"); }));
  ASSERT_TRUE(runUntil([&] { return mgr.agentPid() > 0 && mgr.agentPid() != first; }));
  EXPECT_TRUE(processGone(first)) << "restarts never pile up processes";
}

// A copy from farther than any coordinate reaches is drawn as a change.
TEST_F(AgentLinkTest, CopyFromOutsideTheCoordinatesBecomesAChange) {
  launch("fardelta");
  ASSERT_TRUE(runUntil([&] { return hasAgentFrame() && !server.updates.empty(); }));
  // The whole frame must come as changed, with no copied part and the delta back at zero.
  for (const Update& u : server.updates) {
    EXPECT_TRUE(u.copied.isEmpty());
    EXPECT_EQ(u.delta, rfb::Point(0, 0));
    EXPECT_EQ(u.changed, rfb::Region(rfb::Rect(0, 0, 64, 48)));
  }
}

// Everything is built anew for each mode, so the log counts and recorded messages belong to that
// mode alone.
TEST(AgentLinkMalformedTest, EveryBadMessageDropsTheAgentAndRestartsIt) {
  const char* modes[] = {"badrect",  "negrect",   "minrect",   "badpf",  "stride",
                         "smallshm", "bigcursor", "cursorlen", "bigcut", "crash"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    os::AppLoop loop;
    os::TestLogCapture::Route route("AgentMgrLauncher:oscap:100,SDesktopAgent:oscap:100");
    RecordingServer server;
    AgentMgrUser mgr;
    SDesktopAgent desktop(&mgr);
    mgr.setArguments({plat::String(agentCopy().c_str()), plat::String(mode)});
    desktop.start(&server);
    mgr.start(false);
    // 30000 ms times 10000 units gives 30 s. If the restart line never comes, the loop ends and
    // the checks below fail instead of hanging.
    plat::Time end = plat::getMonoTime() + plat::Time(30000) * 10000;
    while (!os::TestLogCapture::instance().count("Restarting agent in 5000ms") &&
           plat::getMonoTime() < end)
      os::AppLoopImpl::processManager().processEvents(50);
    EXPECT_EQ(os::TestLogCapture::instance().count("Agent has shutdown"), 1);
    EXPECT_TRUE(mgr.restartPending());
    // Nothing from a bad message may get through to the server: no cursor, no cut text, no odd
    // width or pixel format.
    EXPECT_EQ(server.cursors, 0);
    EXPECT_TRUE(server.cutTexts.empty());
    EXPECT_NE(server.pb->getRect().width(), 70000);
    EXPECT_NE(server.pb->getPF().bpp, 12);
  }
}

// An agent that cannot open its display answers the handshake, says why and
// ends before the server has written anything: the reason still reaches the
// log, however the server's first writes fare.
TEST(AgentLinkFailureTest, ReasonOfAnAgentThatEndedAtOnceIsLogged) {
  os::AppLoop loop;
  os::TestLogCapture::Route route("SDesktopAgent:oscap:100,AgentInitCheck:oscap:100");
  // No manager takes part, so a failed handshake has nothing to restart.
  struct NoRestart : AgentInitCheckCallback {
    void initFailed(AgentInitCheck*) override {}
  } noRestart;
  RecordingServer server;
  SDesktopAgent desktop(nullptr);
  desktop.start(&server);
  AgentInitCheck check(&noRestart);
  check.setAcceptor(&desktop);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  {
    // The inner scope destroys the agent's end before the server's end is accepted. Both messages
    // then wait in the socket: the handshake reads "init" and must leave "desktopFailure" for the
    // desktop link.
    io::MsgIpc agent(nullptr, "Agent", true);
    agent.ioAccept(new io::FdIo(fds[1], true, false));
    rdr::FramedOutStream& init = agent.writeMsg("init");
    init.writeU32(AgentInitCheck::kAgentVersion);
    init.endMsg(true);
    rdr::FramedOutStream& fail = agent.writeMsg("desktopFailure");
    fail.writeString8("Cannot open the X display");
    fail.writeString8("XOpenDisplay");
    fail.endMsg(true);
  }
  check.ioAccept(new io::FdIo(fds[0], true, false));
  ASSERT_TRUE(runUntil([&] { return os::TestLogCapture::instance().count("Agent has shutdown"); }));
  EXPECT_EQ(os::TestLogCapture::instance().count("Cannot open the X display"), 1);
}

}  // namespace
}  // namespace svr
