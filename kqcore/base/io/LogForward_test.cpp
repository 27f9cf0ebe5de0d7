// Log forwarding between a sending "ipc" destination and a receiving source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/LogDestIpc.h"
#include "kqcore/base/io/LogSrcViaIpc.h"
#include "kqcore/base/plat/FatalHooks.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace {

using iotest::CaptureDest;
using iotest::runUntil;

// Its name is what the child's `Log` setting "ForkChild:ipc:110" selects.
plat::LogSrc forkChildLog("ForkChild");

// Log sources stay registered for the life of the process: never destroyed.
io::LogSrcViaIpc& viaIpc(const char* name) {
  // Created on first use and shared by later tests, so a test must take its channels out again;
  // names other than "Agent" give the "Forwarded" source.
  static auto* forwarded = new io::LogSrcViaIpc("Forwarded");
  static auto* agent = new io::LogSrcViaIpc("Agent");
  return std::strcmp(name, "Agent") == 0 ? *agent : *forwarded;
}

struct Owner : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override { closed++; }
  void ipcError(io::MsgIpc*, const plat::Exception& e) override { lastError = e.str(); }
  int closed = 0;
  std::string lastError;
};

// Keeps the order in which the lines were captured, which the order checks rely on.
std::vector<std::string> textsOf(const char* src) {
  std::vector<std::string> out;
  for (auto& l : CaptureDest::instance().lines())
    if (l.src == src) out.push_back(l.text);
  return out;
}

// The sending channel ("child") and the receiving one ("parent") in one loop.
class LogForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    iotest::socketPair(fds);
    child.ioAccept(new io::FdIo(fds[0], true, false));
    parent.ioAccept(new io::FdIo(fds[1], true, false));
    // The destination is shared by the whole process, so leftovers are dropped before the new
    // channel could carry them.
    dest.discardQueue();
    dest.setIpc(&child);
  }
  void TearDown() override {
    // Detached while `child` still exists, because TearDown runs before the fixture's members are
    // destroyed.
    dest.setIpc(nullptr);
    dest.discardQueue();
  }
  // The loop and the owners are declared before the channels, so they are destroyed after them and
  // stay valid while the channels close.
  io::FdSelectManager mgr;
  Owner childOwner, parentOwner;
  io::LogSrcViaIpc& src = viaIpc("Forwarded");
  io::MsgIpc child{&childOwner, "child"};
  io::MsgIpc parent{&parentOwner, "parent"};
  io::LogDestIpc& dest = io::LogDestIpc::instance();
};

TEST_F(LogForwardTest, QueueWaitsForTheLevelThenSendsInOrderWithOneMarker) {
  iotest::ScopedLog log("Forwarded:iotest:110");
  // Of 1500 messages m0 to m999 are kept, the 1001st call leaves the marker and the last 499 are
  // dropped, which gives 1001 entries.
  for (int i = 0; i < 1500; i++) dest.write(30, "Child", plat::String::format("m%d", i));
  EXPECT_EQ(dest.queued(), 1001);
  mgr.processEvents(0);
  EXPECT_TRUE(textsOf("Forwarded").empty()) << "nothing is sent before the level";
  // Sends the source's threshold, 110, to the child; its arrival releases the queue.
  src.setIpc(&parent, true);
  ASSERT_TRUE(runUntil(mgr, [&] { return textsOf("Forwarded").size() == 1001; }));
  std::vector<std::string> got = textsOf("Forwarded");
  for (int i = 0; i < 1000; i++) ASSERT_EQ(got[size_t(i)], "Child: m" + std::to_string(i));
  EXPECT_EQ(got[1000], "LogDestIpc: Too many messages, discarding further ones");
  EXPECT_EQ(dest.getLevel(), 110);

  // From now on a message is sent soon after it is logged.
  dest.write(100, "Child", "later");
  ASSERT_TRUE(runUntil(mgr, [&] { return textsOf("Forwarded").size() == 1002; }));
  EXPECT_EQ(textsOf("Forwarded").back(), "Child: later");
  src.setIpc(&parent, false);
}

TEST_F(LogForwardTest, ReceiverLevelFiltersTheQueueAndLongNamesAreCut) {
  iotest::ScopedLog log("Forwarded:iotest:110");
  std::string longName(300, 'N');
  // Both messages are queued before a level is known. The receiver then asks for 30, so flush
  // drops the one at 100 and sends the one at 10, its 300-character name cut to 255.
  dest.write(100, "Child", "too detailed");
  dest.write(10, longName.c_str(), "status line");
  src.setIpc(&parent, true, 30);
  ASSERT_TRUE(runUntil(mgr, [&] { return !textsOf("Forwarded").empty(); }));
  // One more pass gives a wrongly sent second message the chance to show up before the count is
  // checked.
  mgr.processEvents(0);
  std::vector<std::string> got = textsOf("Forwarded");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(255, 'N') + ": status line");
  auto lines = CaptureDest::instance().lines();
  EXPECT_EQ(lines.back().level, 10);
  src.setIpc(&parent, false);
}

TEST_F(LogForwardTest, ChangingLogSendsTheNewLevel) {
  iotest::ScopedLog log("Forwarded:iotest:30");
  // Without an explicit level the channel follows the source's threshold, so the change from 30 to
  // 100 below reaches the sender with no second setIpc.
  src.setIpc(&parent, true);
  ASSERT_TRUE(runUntil(mgr, [&] { return dest.levelReceived(); }));
  EXPECT_EQ(dest.getLevel(), 30);
  plat::LogSrc::logParam().setParam("Forwarded:iotest:100", plat::kPriorityPreference);
  ASSERT_TRUE(runUntil(mgr, [&] { return dest.getLevel() == 100; }));
  src.setIpc(&parent, false);
}

TEST_F(LogForwardTest, DestroyedChannelIsNoLongerServed) {
  iotest::ScopedLog log("Forwarded:iotest:30");
  {
    Owner o;
    // Has no transport, so the level message goes to the discarding stream. Destroying the channel
    // must remove it from the source's map, or the threshold change after this block would write
    // through a dangling pointer.
    io::MsgIpc gone(&o, "gone");
    src.setIpc(&gone, true);
    EXPECT_TRUE(src.serves(&gone));
  }
  // A new threshold must not be sent to the destroyed channel.
  plat::LogSrc::logParam().setParam("Forwarded:iotest:100", plat::kPriorityPreference);
  src.setIpc(&parent, true);
  ASSERT_TRUE(runUntil(mgr, [&] { return dest.getLevel() == 100; }));
  src.setIpc(&parent, false);
}

TEST_F(LogForwardTest, OverlongTextEndsTheConnection) {
  iotest::ScopedLog log("Forwarded:iotest:110");
  src.setIpc(&parent, true);
  // Built by hand because flush limits the text to kMaxText (1024) and could not produce this
  // message. The length 2000 followed by the bytes imitates a string with a 32-bit length.
  rdr::FramedOutStream& out = child.writeMsg("logMsg");
  out.writeU32(30);
  out.writeString8("Child");
  out.writeU32(2000);
  std::string text(2000, 't');
  out.writeBytes(text.data(), int(text.size()));
  out.endMsg(true);
  // ipcError comes before ipcClosed, so once closed is counted lastError is already set.
  ASSERT_TRUE(runUntil(mgr, [&] { return parentOwner.closed == 1; }));
  EXPECT_EQ(parentOwner.lastError, "String exceeds maximum length");
  EXPECT_TRUE(textsOf("Forwarded").empty());
}

TEST_F(LogForwardTest, FatalPathHookFlushesTheQueue) {
  iotest::ScopedLog log("Forwarded:iotest:110");
  ASSERT_NE(plat::ipcLogFlushHook(), nullptr);
  src.setIpc(&parent, true);
  // The hook ends in flush, which sends nothing until the level has arrived.
  ASSERT_TRUE(runUntil(mgr, [&] { return dest.levelReceived(); }));
  dest.write(0, "Assertion", "last words");
  // What the fatal path calls, before any loop pass sends the message.
  plat::ipcLogFlushHook()();
  EXPECT_EQ(dest.queued(), 0);
  ASSERT_TRUE(runUntil(mgr, [&] { return textsOf("Forwarded").size() == 1; }));
  EXPECT_EQ(textsOf("Forwarded")[0], "Assertion: last words");
  src.setIpc(&parent, false);
}

// The child process logs through `Log` routed to "ipc".
int runLoggingChild(int fd) {
  io::FdSelectManager mgr;
  struct : io::MsgIpc::Callback {
    void ipcClosed(io::MsgIpc*) override { closed = true; }
    bool closed = false;
  } owner;
  io::MsgIpc ipc(&owner, "toParent");
  ipc.ioAccept(new io::FdIo(fd, true, false));
  io::LogDestIpc& d = io::LogDestIpc::instance();
  // The fork copied the parent's queue, so messages left by earlier tests could otherwise be sent
  // from here.
  d.discardQueue();
  d.setIpc(&ipc);
  plat::LogSrc::logParam().setParam("ForkChild:ipc:110", plat::kPriorityPreference);
  // These three lines are logged before the level can be read, so they wait in the queue; the
  // parent's level of 30 then removes the debug line in flush.
  forkChildLog.info("child line %d", 1);
  forkChildLog.error("child error");
  forkChildLog.debug("child debug");
  bool sent = runUntil(mgr, [&] { return d.levelReceived() && d.queued() == 0; });
  forkChildLog.status("after the level");
  // Keeps the loop running until the parent hangs up, which also lets the kicker send the line
  // logged just above.
  bool ended = runUntil(mgr, [&] { return owner.closed; });
  d.setIpc(nullptr);
  // Becomes the exit status that the parent checks through reapChild.
  return sent && ended ? 0 : 1;
}

TEST(LogForwardProcessTest, ChildLogLinesReachTheParentLog) {
  int fd = -1;
  pid_t pid = iotest::forkWithSocket(&fd, runLoggingChild);
  ASSERT_GE(pid, 0);
  {
    // The block ends the parent's channel before reapChild: the child exits after it sees the
    // connection close, so waiting for it with the channel still open would stall.
    iotest::ScopedLog log("Agent:iotest:30");
    io::FdSelectManager mgr;
    Owner owner;
    io::LogSrcViaIpc& agent = viaIpc("Agent");
    io::MsgIpc ipc(&owner, "Agent");
    ipc.ioAccept(new io::FdIo(fd, true, false));
    agent.setIpc(&ipc, true);
    ASSERT_TRUE(runUntil(mgr, [&] { return textsOf("Agent").size() == 3; }));
    EXPECT_EQ(textsOf("Agent"),
              (std::vector<std::string>{"ForkChild: child line 1", "ForkChild: child error",
                                        "ForkChild: after the level"}));
    agent.setIpc(&ipc, false);
  }
  EXPECT_EQ(iotest::reapChild(pid), 0);
}

}  // namespace
