// The RFB server with reference viewers: sharing, the desktop's life,
// blacklist, the desktop user's answer, time-outs and input routing.
#include <gtest/gtest.h>

#include "kqcore/libs/svr/KeyMapParameter.h"
#include "kqcore/libs/svr/QueryConnHandler.h"
#include "kqcore/libs/svr/ServerFixture_test.h"

namespace svr::test {
namespace {

using refviewer::Viewer;

// Stands in for the desktop user: it only records whom the server asks, so an asked viewer stays
// waiting until the test calls queryConnectResult on the SConn kept in asked. Those pointers are
// not owned. The server holds the handler as a raw pointer, so a test that installs a Query sets
// server->queryConnHandler back to nullptr before the Query leaves scope.
class Query : public QueryConnHandler {
 public:
  bool isAttended() override { return attended; }
  bool canQuery() override { return available; }
  void queryConnect(SConn* c) override { asked.push_back(c); }
  void cancelQuery(SConn* c) override { cancelled.push_back(c); }
  bool attended = true;
  bool available = true;
  std::vector<SConn*> asked, cancelled;
};

TEST_F(ServerTest, DesktopRunsWhileAViewerIsAuthenticated) {
  auto a = connected();
  auto b = connected();
  // Two viewers but one start: only the first authenticated one starts the desktop, and the second
  // joins it.
  EXPECT_EQ(desktop.starts, 1);
  EXPECT_EQ(server->countAuthenticatedClients(), 2);
  a.reset();
  settle();
  EXPECT_EQ(desktop.stops, 0);
  // A viewer still in the version exchange does not keep it running.
  int pending = connect();
  b.reset();
  settle();
  EXPECT_EQ(desktop.stops, 1);
  // The pending connection is still in the list although the desktop has stopped: getClients()
  // includes connections that have yet to authenticate, countAuthenticatedClients() does not.
  EXPECT_EQ(server->getClients().size(), 1u);
  close(pending);
  settle();
  EXPECT_TRUE(server->getClients().empty());
}

TEST_F(ServerTest, SharingRules) {
  {
    // DisconnectClients (default): a non-shared viewer closes the others.
    auto a = connected();
    auto b = connected(false);
    EXPECT_EQ(step([&] { EXPECT_EQ(closedWith(*a), "NonShared"); }), "");
    EXPECT_EQ(step([&] { roundTrip(*b); }), "");
  }
  // Lets the server notice that both viewers are gone; one left over would make the next part's
  // first viewer count as the second under NeverShared.
  settle();
  {
    // NeverShared without DisconnectClients: the second is refused before
    // anyone is asked.
    ScopedParam never(SServerRfb::neverShared(), "1");
    ScopedParam keep(SServerRfb::disconnectClientsParam(), "0");
    Query q;
    server->queryConnHandler = &q;
    // With nobody attending, the first viewer is admitted without a question, so asked stays empty
    // unless the second one gets as far as being asked.
    q.attended = false;
    auto a = connected();
    auto b = viewer();
    std::string err = step([&] { b->handshake({}); });
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    EXPECT_TRUE(q.asked.empty());
    EXPECT_EQ(step([&] { roundTrip(*a); }), "");
    server->queryConnHandler = nullptr;
  }
}

TEST_F(ServerTest, BlockedHostIsClosedBeforeTheVersionExchange) {
  // Brings the host's failures exactly up to the threshold, each attempt paired with its failure,
  // so that the connection made below is already blocked.
  for (int i = 0; i < io::Blacklist::thresholdParam(); i++) {
    server->getBlacklist().connectAttempt("");
    server->getBlacklist().authFailed("");
  }
  int fd = connect();
  std::string got;
  // Runs until readAvailable returns false at the end of the stream, so got then holds everything
  // the server sent before closing.
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return !iotest::readAvailable(fd, got); }, 20000, 10));
  close(fd);
  // A 3.3 version line lets the server go straight on to a failure with its reason, as in that
  // version it picks the security type alone; the test never sends a version of its own.
  EXPECT_EQ(got.substr(0, 12), "RFB 003.003\n");
  EXPECT_NE(got.find("Too many security failures"), std::string::npos);
}

TEST_F(ServerTest, PastTheBoundOnlyTheOldestThatHaveYetToAuthenticateGo) {
  // So many open attempts from one peer would bring the blacklist in.
  ScopedParam threshold(io::Blacklist::thresholdParam(), "0");
  auto authenticated = connected();
  Query q;
  server->queryConnHandler = &q;
  auto asked = viewer();
  // The handshake blocks until the question is answered, so it runs apart while this thread keeps
  // driving mgr.
  std::future<std::string> answered = handshakeAsync(asked.get());
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return !q.asked.empty(); }, 20000, 5));
  // Nor does a connection the server made itself count.
  int made[2];
  iotest::socketPair(made);
  auto* out = new NamedFdIo(made[0], "", "");
  out->addFlag("AddClient");
  // The server takes over the io and its descriptor here; the test keeps and closes only the other
  // end, made[1].
  server->addClient(out);
  std::vector<int> idle;
  // Three more than the bound for one host: the connections at indexes 0 to 2 are the oldest and
  // get closed, and the remaining kMaxPerHost stay open.
  for (int i = 0; i < io::UnauthenticatedLimit::kMaxPerHost + 3; i++) idle.push_back(connect());
  settle();
  // Drains what the server has already sent, such as its version line, before judging: recv gives
  // 0 only at the end of the stream and -1 when an open socket has nothing more. MSG_DONTWAIT
  // keeps it from blocking on the open ones.
  auto closed = [](int fd) {
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    return n == 0;
  };
  for (size_t i = 0; i < idle.size(); i++) EXPECT_EQ(closed(idle[i]), i < 3) << i;
  EXPECT_FALSE(closed(made[1]));
  EXPECT_EQ(step([&] { roundTrip(*authenticated); }), "");
  // The viewer waiting for its answer is older than every idle connection, yet it can still be
  // admitted here, which shows that it was not closed in their place.
  q.asked.back()->queryConnectResult(kqauth::Permissions("s"), false);
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      20000, 5));
  EXPECT_EQ(answered.get(), "");
  for (int fd : idle) close(fd);
  close(made[1]);
  server->queryConnHandler = nullptr;
}

TEST_F(ServerTest, DesktopUserAnswers) {
  Query q;
  server->queryConnHandler = &q;
  // An empty answer refuses the viewer, and timedOut then selects which reason it is given; "s"
  // admits it without the right to send keys.
  struct Case {
    const char* answer;
    bool timedOut;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"", false, "rejected"},
      {"", true, "did not respond"},
      {"s", false, nullptr},
  };
  for (const Case& c : cases) {
    auto v = viewer();
    std::string err;
    // The viewer blocks until it is answered, so it needs its own thread. err is shared by
    // reference and read only after the join.
    std::thread t([&] {
      try {
        v->handshake({});
        // The round trip after the key makes sure that the server has handled it, so an empty
        // desktop.keys at the end means dropped, not still on its way.
        v->keyEvent(0x61, true);
        roundTrip(*v);
      } catch (std::exception& e) {
        err = e.what();
      }
    });
    ASSERT_TRUE(iotest::runUntil(
        mgr, [&] { return !q.asked.empty(); }, 20000, 5));
    q.asked.back()->queryConnectResult(kqauth::Permissions(c.answer), c.timedOut);
    // The condition is never true, so this serves the viewer for the full 300 ms. Without it the
    // join could wait for replies that nobody is sending.
    iotest::runUntil(
        mgr, [&] { return false; }, 300, 10);
    t.join();
    if (c.refusal)
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
    // Otherwise the next case's wait would end at once and answer the previous case's connection.
    q.asked.clear();
  }
  // View only: the key never reached the desktop.
  EXPECT_TRUE(desktop.keys.empty());
  server->queryConnHandler = nullptr;
}

TEST_F(ServerTest, SessionsThatMustBeAskedAreNeverAdmittedUnasked) {
  sessions.alwaysQuery = true;
  // Nobody to ask: refused.
  auto v = viewer();
  std::string err = step([&] { v->handshake({}); });
  EXPECT_NE(err.find("Nobody is available"), std::string::npos) << err;
  // Unattended access does not skip the question either.
  Query q;
  q.attended = false;
  server->queryConnHandler = &q;
  auto w = viewer();
  std::thread t([&] {
    try {
      w->handshake({});
    } catch (std::exception&) {
    }
  });
  EXPECT_TRUE(iotest::runUntil(
      mgr, [&] { return !q.asked.empty(); }, 20000, 5));
  q.asked.back()->queryConnectResult(kqauth::Permissions("skpc"), false);
  iotest::runUntil(
      mgr, [&] { return false; }, 300, 10);
  t.join();
  // Only the approved viewer counts; the one refused earlier leaves no trace in the number.
  EXPECT_EQ(server->countAuthenticatedClients(), 1);
  server->queryConnHandler = nullptr;
}

TEST_F(ServerTest, InputBeforeApprovalNeverReachesTheDesktop) {
  Query q;
  server->queryConnHandler = &q;
  int fd = connect();
  std::string got;
  // n counts all bytes since the connection opened, as got is never cleared: readN(12) waits for
  // the version line, and readN(14) for that plus the two bytes of a security list with one type.
  auto readN = [&](size_t n) {
    ASSERT_TRUE(iotest::runUntil(
        mgr, [&] { return iotest::readAvailable(fd, got), got.size() >= n; }, 20000, 5));
  };
  readN(12);
  ASSERT_EQ(::write(fd, "RFB 003.008\n", 12), 12);
  readN(14);
  // None, then key, pointer and clipboard while the desktop user is asked.
  std::string msgs = std::string("\x01", 1) + std::string("\x04\x01\x00\x00\x00\x00\x00\x61", 8) +
                     std::string("\x05\x01\x00\x05\x00\x05", 6) +
                     std::string("\x06\x00\x00\x00\x00\x00\x00\x01x", 9);
  // All 24 bytes (1 + 8 + 6 + 9) go out in one write, so the input is already with the server
  // while the question is open.
  ASSERT_EQ(::write(fd, msgs.data(), msgs.size()), ssize_t(msgs.size()));
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return !q.asked.empty(); }, 20000, 5));
  settle();
  EXPECT_TRUE(desktop.keys.empty());
  EXPECT_TRUE(desktop.pointers.empty());
  EXPECT_TRUE(desktop.cuts.empty());
  // Leaves with the question still unanswered. The handler is removed only after settle, so q is
  // there if the server cancels the question.
  close(fd);
  settle();
  server->queryConnHandler = nullptr;
}

TEST_F(ServerTest, IdleViewerIsClosedAndActivityKeepsItOpen) {
  ScopedParam idle(SConn::idleTimeout(), "1");
  auto busy = connected();
  auto lazy = connected();
  std::string lazyClose, busyErr;
  std::thread t([&] { lazyClose = closedWith(*lazy); });
  busyErr = step([&] {
    // Eight rounds with 200 ms pauses last at least 1.6 s, longer than the idle limit, while no
    // single gap comes near it.
    for (int i = 0; i < 8; i++) {
      busy->pointerEvent(i, 1, 0);
      roundTrip(*busy);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  iotest::runUntil(
      mgr, [&] { return !lazyClose.empty(); }, 20000, 10);
  t.join();
  EXPECT_EQ(lazyClose, "IdleTimeout");
  EXPECT_EQ(busyErr, "");
}

TEST_F(ServerTest, PointerOwnerHoldsThePointerUntilItReleases) {
  auto a = connected();
  auto b = connected();
  EXPECT_EQ(step([&] {
              a->pointerEvent(1, 1, 1);
              roundTrip(*a);
              b->pointerEvent(9, 9, 0);
              roundTrip(*b);
              a->pointerEvent(2, 2, 0);
              roundTrip(*a);
              b->pointerEvent(3, 3, 4);
              roundTrip(*b);
            }),
            "");
  // Of four events three arrive: the press and release of a, then the press of b. The move of b to
  // (9, 9) is dropped because a held a button at that time.
  ASSERT_EQ(desktop.pointers.size(), 3u);
  EXPECT_EQ(desktop.pointers[1].mask, 0);
  EXPECT_EQ(desktop.pointers[2].pos, rfb::Point(3, 3));
  // The owner goes while holding a button: released at its last position.
  b.reset();
  settle();
  ASSERT_EQ(desktop.pointers.size(), 4u);
  EXPECT_EQ(desktop.pointers[3].mask, 0);
  EXPECT_EQ(desktop.pointers[3].pos, rfb::Point(3, 3));
}

TEST_F(ServerTest, KeysAreRemappedAndIsoLeftTabGetsShift) {
  ScopedParam remap(KeyMapParameter::instance().param(), "0xffe1->0xffe2");
  auto v = connected();
  EXPECT_EQ(step([&] {
              v->keyEvent(0xfe20, true);
              v->keyEvent(0xfe20, false);
              v->keyEvent(0xffe1, true);
              v->keyEvent(0xfe20, true);
              v->keyEvent(0x62, false);  // never pressed
              roundTrip(*v);
            }),
            "");
  using K = std::pair<uint32_t, bool>;
  // The first six entries are the press and release of 0xfe20, each sent as Tab (0xff09) inside a
  // temporary Shift. That Shift stays 0xffe1 because it bypasses the mapping, while the viewer's
  // own 0xffe1 arrives as 0xffe2. With that one held, the second 0xfe20 needs no temporary Shift
  // and adds only the Tab press. The release of 0x62 adds nothing, as it had no press.
  std::vector<K> want = {{0xffe1, true},  {0xff09, true},  {0xffe1, false}, {0xffe1, true},
                         {0xff09, false}, {0xffe1, false}, {0xffe2, true},  {0xff09, true}};
  EXPECT_EQ(desktop.keys, want);
  // Closing releases what the viewer holds.
  v.reset();
  settle();
  // Two keys are still held, 0xffe2 and 0xff09, hence two more releases.
  ASSERT_EQ(desktop.keys.size(), want.size() + 2);
  EXPECT_FALSE(desktop.keys.back().second);
}

// A key held while `RemapKeys` changes, or while its viewer leaves, is
// repeated and released where its press went.
TEST_F(ServerTest, HeldKeysAreReleasedWhereTheirPressWent) {
  plat::StringParameter& map = KeyMapParameter::instance().param();
  ScopedParam remap(map, "0x61->0x62,0x63->0x64");
  auto v = connected();
  EXPECT_EQ(step([&] {
              v->keyEvent(0x61, true);
              v->keyEvent(0x63, true);
              roundTrip(*v);
            }),
            "");
  // Changes the map while both keys are down: 0x61 would now give 0x65, and 0x63 is no longer
  // mapped.
  map.setParam("0x61->0x65", 10);
  EXPECT_EQ(step([&] {
              v->keyEvent(0x61, true);
              v->keyEvent(0x61, false);
              roundTrip(*v);
            }),
            "");
  v.reset();
  settle();
  using K = std::pair<uint32_t, bool>;
  // The repeat and release of 0x61 still go to 0x62, where its press went, and 0x65 never appears.
  // The last entry comes from the viewer leaving with 0x63 held, released as 0x64.
  std::vector<K> want = {{0x62, true}, {0x64, true}, {0x62, true}, {0x62, false}, {0x64, false}};
  EXPECT_EQ(desktop.keys, want);
}

TEST_F(ServerTest, LocalInputTakesPriority) {
  ScopedParam prio(SServerRfb::localInputPriorityTime(), "400");
  auto v = connected();
  EXPECT_EQ(step([&] {
              v->keyEvent(0x61, true);
              v->pointerEvent(4, 4, 1);
              roundTrip(*v);
            }),
            "");
  // The releases reach the desktop before this call returns, so the checks below need no settle.
  server->localInputDetected();
  // Held key and button released at once; viewer input dropped meanwhile,
  // clipboard text still passes.
  ASSERT_EQ(desktop.keys.size(), 2u);
  EXPECT_EQ(desktop.keys[1], std::make_pair(0x61u, false));
  ASSERT_EQ(desktop.pointers.size(), 2u);
  EXPECT_EQ(desktop.pointers[1].mask, 0);
  // The priority time must outlast this step, or the key would pass. The text is sent after the
  // key, so its arrival shows that the key was dropped and not merely late.
  EXPECT_EQ(step([&] {
              v->keyEvent(0x62, true);
              v->clientCutText("hi");
              roundTrip(*v);
            }),
            "");
  EXPECT_EQ(desktop.keys.size(), 2u);
  EXPECT_EQ(desktop.cuts.size(), 1u);
  // Waits until the timer has run out; from then on the same viewer's keys pass again without
  // reconnecting.
  iotest::runUntil(
      mgr, [&] { return !server->localInputHasPriority(); }, 20000, 20);
  EXPECT_EQ(step([&] {
              v->keyEvent(0x63, true);
              roundTrip(*v);
            }),
            "");
  EXPECT_EQ(desktop.keys.back(), std::make_pair(0x63u, true));
}

}  // namespace
}  // namespace svr::test
