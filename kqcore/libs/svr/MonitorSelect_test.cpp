// Monitor selection end to end: the stand-in agent with two monitors, the
// server's selection and the "MonitorSelect" extension, and reference
// viewers; plus the monitor record on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/svr/AgentMgrLauncher.h"
#include "kqcore/libs/svr/SDesktopAgent.h"
#include "kqcore/libs/svr/SMonitorSelect.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "tools/refviewer/MonitorSelectMsg.h"

namespace svr::test {
namespace {

using refviewer::MonitorSelectMsg;

// The copy is made on first use and kept for the whole run, so each test starts the same program
// and the returned path stays valid.
const std::string& agentCopy() {
  static os::TestProgramCopy copy(SVR_FAKE_AGENT, os::TestProgramCopy::rootTrustedBase());
  return copy.path();
}

// The next "MonitorSelect" message the viewer receives.
MonitorSelectMsg nextMonitorMsg(refviewer::Viewer& v) {
  return MonitorSelectMsg::parse(v.nextExtensionMessage("MonitorSelect"));
}

// Refuses monitor selection whatever permissions the viewer holds.
class NeverAllowed : public SMonitorSelectMgr::PermsChecker {
 public:
  bool isAllowed(const kqauth::Permissions&) override { return false; }
};

// Runs a server whose desktop comes from an agent process, with the monitor selection wired
// between the two. The base class supplies the viewers and the loop that drives them.
class MonitorSelectTest : public ServerTest {
 protected:
  // The mode is handed to the agent as its argument and decides which monitor lists it reports.
  void startAgent(const char* mode) {
    server =
        std::make_unique<SServerRfb>("desk", &agentDesktop, &registry, nullptr, nullptr, false);
    // The selection is given raw pointers to the agent's channel and to the server, so the server
    // has to exist first.
    select = std::make_unique<SMonitorSelect>(&agentDesktop.channel(), server.get());
    agentMgr.setArguments({plat::String(agentCopy().c_str()), plat::String(mode)});
    agentMgr.start(false);
  }
  // Takes things down in the reverse order of startAgent: the selection goes while the server it
  // points to is still alive.
  ~MonitorSelectTest() override {
    select.reset();
    server.reset();
  }
  // The agent answers from a process of its own, so its effects cannot be checked at once; the
  // loop has to run until they show.
  bool waitFor(const std::function<bool()>& cond) { return iotest::runUntil(mgr, cond, 30000, 5); }
  std::string currentOfAgent() {
    // The placeholder keeps "no current monitor" apart from every id used in these tests and makes
    // a failed comparison readable.
    const auto& c = select->getManager().getCurrentMonitor();
    return c ? *c : "<none>";
  }
  // Sends a MonitorSelect payload and returns the next message back.
  MonitorSelectMsg exchange(refviewer::Viewer& v, const std::string& payload) {
    // Takes whichever "MonitorSelect" message comes next, so one left over from an earlier event
    // would pass for the reply. A test that may have such leftovers must clear them first.
    MonitorSelectMsg m;
    EXPECT_EQ(step([&] {
                v.sendExtensionMsg("MonitorSelect", payload);
                m = nextMonitorMsg(v);
              }),
              "");
    return m;
  }

  AgentMgrUser agentMgr;
  // Holds a pointer to agentMgr, so it must be declared after it and is thereby destroyed before
  // it.
  SDesktopAgent agentDesktop{&agentMgr};
  std::unique_ptr<SMonitorSelect> select;
};

// Follows a record from the agent through the server to the viewer, then has the viewer switch
// monitors.
TEST_F(MonitorSelectTest, ViewerListsAndSelectsTheAgentsMonitors) {
  startAgent("monitors");
  // The agent's list must have arrived before the viewer asks, or the reply could be short of
  // monitors.
  ASSERT_TRUE(waitFor([&] { return select->getManager().getMonitors().size() == 2; }));
  auto v = connected();

  MonitorSelectMsg list = exchange(*v, MonitorSelectMsg::requestList());
  ASSERT_EQ(list.kind, MonitorSelectMsg::kList);
  ASSERT_EQ(list.monitors.size(), 2u);
  EXPECT_EQ(list.id, "A");
  EXPECT_TRUE(list.allowed);
  const refviewer::MonitorRecord& b = list.monitors[1];
  EXPECT_EQ(b.id, "B");
  EXPECT_EQ(b.name, "Monitor B");
  EXPECT_EQ(b.third, "") << "the third text is not passed on";
  EXPECT_TRUE(b.flag1);
  EXPECT_FALSE(b.flag2);
  EXPECT_TRUE(b.flag3) << "flag byte 2 is sent as 1";
  EXPECT_EQ(b.value, 7u);
  EXPECT_EQ(std::vector<int>({b.x1, b.y1, b.x2, b.y2}), std::vector<int>({32, 0, 64, 48}));

  // The agent switches and reports the new current monitor: a selection,
  // not a new list.
  struct Case {
    std::string ask;
    std::string selected;
  };
  // Asking again for the current monitor still brings a reply, and the unknown "Z" is answered
  // with the unchanged selection, "B".
  for (const Case& c : {Case{"B", "B"}, Case{"B", "B"}, Case{"Z", "B"}, Case{"A", "A"}}) {
    SCOPED_TRACE(c.ask);
    MonitorSelectMsg m = exchange(*v, MonitorSelectMsg::select(c.ask));
    EXPECT_EQ(m.kind, MonitorSelectMsg::kSelected);
    EXPECT_EQ(m.id, c.selected);
    // Besides the reply to the viewer, the manager's own idea of the current monitor has to agree.
    EXPECT_TRUE(waitFor([&] { return currentOfAgent() == c.selected; }));
  }
  // An unknown sub-message is ignored.
  EXPECT_EQ(step([&] {
              v->sendExtensionMsg("MonitorSelect", std::string(1, '\7'));
              roundTrip(*v);
            }),
            "");
  EXPECT_EQ(exchange(*v, MonitorSelectMsg::requestList()).monitors.size(), 2u);
}

// Viewers with and without "MultiSurface" are connected together: only the one that enabled it may
// select, and its choice takes effect once the other has left.
TEST_F(MonitorSelectTest, MultiSurfaceViewerDecidesAndTheOtherMayNotSelect) {
  startAgent("monitors");
  ASSERT_TRUE(waitFor([&] { return select->getManager().getMonitors().size() == 2; }));
  auto multi = connected();
  // The round trip makes sure that the server has handled the enabling before the second viewer
  // arrives.
  EXPECT_EQ(step([&] {
              multi->enableExtension("MultiSurface", true);
              roundTrip(*multi);
            }),
            "");
  auto plain = connected();
  settle();
  // What the arrival of the second viewer sent is not looked at here.
  EXPECT_EQ(step([&] { roundTrip(*multi); }), "");
  // exchange would otherwise take a message caused by that arrival for the answer to its request.
  multi->extensionMessages().clear();
  EXPECT_FALSE(exchange(*plain, MonitorSelectMsg::requestList()).allowed);
  EXPECT_TRUE(exchange(*multi, MonitorSelectMsg::requestList()).allowed);

  // The plain viewer has chosen nothing, so the common choice is none and
  // the agent stays where it is.
  EXPECT_EQ(step([&] {
              multi->sendExtensionMsg("MonitorSelect", MonitorSelectMsg::select("B"));
              roundTrip(*multi);
            }),
            "");
  // Leaves time for an unwanted switch to show up; checking straight away would pass even if one
  // were on its way.
  settle();
  EXPECT_EQ(currentOfAgent(), "A");

  // The plain viewer leaves: the other is sent the list again, and its
  // choice is now everybody's.
  plain.reset();
  MonitorSelectMsg after;
  EXPECT_EQ(step([&] { after = nextMonitorMsg(*multi); }), "");
  EXPECT_EQ(after.kind, MonitorSelectMsg::kList);
  EXPECT_TRUE(after.allowed);
  // The viewer does not ask again: the "B" it chose while the other was connected is remembered
  // and applied now.
  EXPECT_TRUE(waitFor([&] { return currentOfAgent() == "B"; }));
}

// With a checker that refuses everyone, the viewer may still read the list but its selection must
// not reach the agent.
TEST_F(MonitorSelectTest, ViewerWithoutThePermissionCannotSwitch) {
  startAgent("monitors");
  NeverAllowed checker;
  select->setPermsChecker(&checker);
  ASSERT_TRUE(waitFor([&] { return select->getManager().getMonitors().size() == 2; }));
  auto v = connected();
  EXPECT_FALSE(exchange(*v, MonitorSelectMsg::requestList()).allowed);
  MonitorSelectMsg m = exchange(*v, MonitorSelectMsg::select("B"));
  // A refused selection is answered with the permission state and not with a kSelected message.
  EXPECT_EQ(m.kind, MonitorSelectMsg::kAllowed);
  EXPECT_FALSE(m.allowed);
  settle();
  EXPECT_EQ(currentOfAgent(), "A");
  // The checker is local to this test while the selection lives until the fixture is destroyed, so
  // the pointer has to be withdrawn here.
  select->setPermsChecker(nullptr);
}

// The agent sends three lists that are refused and one that is good; the refused ones must leave
// no monitors behind.
TEST_F(MonitorSelectTest, BadListsFromTheAgentAreDropped) {
  os::TestLogCapture::Route route("SMonitorSelectMgr:oscap:100");
  startAgent("badmonitors");
  ASSERT_TRUE(waitFor([&] { return currentOfAgent() == "Solo"; }));
  ASSERT_EQ(select->getManager().getMonitors().size(), 1u);
  // Counted as soon as "Solo" is current, so this expects the three refusals to have been logged
  // by then.
  EXPECT_EQ(os::TestLogCapture::instance().count("monitorsUpdated: "), 3);
  auto v = connected();
  MonitorSelectMsg list = exchange(*v, MonitorSelectMsg::requestList());
  ASSERT_EQ(list.monitors.size(), 1u);
  EXPECT_FALSE(list.allowed) << "one monitor leaves nothing to choose";
}

// Covers the record format without server or agent: limits, stream position after an error, and a
// full round trip.
TEST(MonitorInfo, ReadsWritesAndChecksRecords) {
  auto record = [](std::vector<uint8_t> flags, std::vector<int32_t> rect, std::string id) {
    rdr::MemOutStream os;
    for (uint8_t f : flags) os.writeU8(f);
    os.writeU32(9);
    for (int32_t c : rect) os.writeU32(uint32_t(c));
    // c_str() ends at the first zero byte, so for "M\0N" the id is written as plain "M" and only
    // the name, written below with its length of 3, carries the zero byte.
    os.writeString8(id.c_str());
    os.writeU8(uint8_t(id.size()));  // the same bytes again, zero bytes kept
    os.writeBytes(id.data(), int(id.size()));
    os.writeString8("third");
    os.writeU8(0xEE);  // the next record's first byte
    return std::string(reinterpret_cast<const char*>(os.data()), size_t(os.length()));
  };
  struct Case {
    std::string bytes;
    bool good;
  };
  // The bad records are, in order, a right edge left of the left one (5 < 10), 70000 above 32767,
  // -40000 below -32768, and a name holding a zero byte.
  const Case cases[] = {
      {record({2, 0, 5, 255}, {1, 2, 30, 40}, "M"), true},
      {record({0, 0, 0, 0}, {-5, -5, -5, -5}, ""), true},
      {record({0, 0, 0, 0}, {10, 0, 5, 5}, "M"), false},
      {record({0, 0, 0, 0}, {0, 0, 70000, 5}, "M"), false},
      {record({0, 0, 0, 0}, {-40000, 0, 5, 5}, "M"), false},
      {record({0, 0, 0, 0}, {0, 0, 5, 5}, std::string("M\0N", 3)), false},
  };
  for (const Case& c : cases) {
    rdr::MemInStream in(c.bytes.data(), int(c.bytes.size()));
    rfbext::MonitorInfo m;
    if (c.good) {
      rfbext::readMonitorInfo(in, m);
    } else {
      EXPECT_THROW(rfbext::readMonitorInfo(in, m), rfbext::BadMonitorData);
    }
    // The marker byte comes up next only if exactly one record was consumed, and this is checked
    // after failures as well.
    EXPECT_EQ(in.readU8(), 0xEE) << "the whole record is consumed";
  }
  rdr::MemInStream in(cases[0].bytes.data(), int(cases[0].bytes.size()));
  rfbext::MonitorInfo m;
  rfbext::readMonitorInfo(in, m);
  EXPECT_TRUE(m.flag1 && !m.flag2 && m.flag3);
  rdr::MemOutStream os;
  rfbext::writeMonitorInfo(os, m);
  // The flags 2, 0, 5, 255 come back as 1, 0, 0, 1: non-zero values become 1 and the third byte is
  // always cleared.
  std::string expected = record({1, 0, 0, 1}, {1, 2, 30, 40}, "M");
  // Removes the marker byte and the six bytes of "third" (its length and five letters); the zero
  // added next is the length of the empty text written instead.
  expected.resize(expected.size() - 1 - 6);
  expected += std::string(1, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(os.data()), size_t(os.length())), expected);
  rdr::MemInStream again(os.data(), os.length());
  rfbext::MonitorInfo back;
  rfbext::readMonitorInfo(again, back);
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace svr::test
