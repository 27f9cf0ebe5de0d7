// The three time-outs side by side: what counts as activity, what each one
// ends, and the reason flags the viewer receives with the close.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kqcore/libs/svr/ServerFixture_test.h"

namespace svr::test {
namespace {

enum class Behaviour {
  Lazy,      // sends nothing
  Requests,  // only update requests
  Busy,      // pointer events
};

struct Closed {
  std::string typeName;  // "" while still open
  int flags = -1;
};

// Behaves so for up to `ms`; how the server ended the connection. A write
// that fails because the server has closed leaves its Close to be read.
Closed behave(refviewer::Viewer& v, Behaviour b, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  Closed result;
  auto closedBy = [&](const refviewer::ViewerError& e) {
    if (e.kind() != refviewer::ViewerError::Kind::Closed) return;
    result.typeName = e.typeName();
    result.flags = e.closeFlags();
  };
  try {
    for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
      if (b == Behaviour::Busy) v.pointerEvent(i % 40, 1, 0);
      if (b != Behaviour::Lazy) roundTrip(v);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (refviewer::ViewerError& e) {
    closedBy(e);
    return result;
  } catch (plat::Exception&) {
  }
  // What the server sent meanwhile; a Lazy viewer only reads here. Running
  // out of time means still open.
  try {
    v.setTimeoutMs(500);
    for (;;) v.processMessage();
  } catch (refviewer::ViewerError& e) {
    closedBy(e);
  } catch (plat::Exception&) {
  }
  return result;
}

TEST_F(ServerTest, TimeoutsEndWhatTheyShould) {
  struct Case {
    const char* name;
    const char* idle;
    const char* conn;
    Behaviour behaviour;
    Closed expected;
  } cases[] = {
      // IdleTimeout 0 never closes an authenticated viewer.
      {"no idle limit", "0", "0", Behaviour::Lazy, {"", -1}},
      // Update requests are no activity; code 4 carries neither flag.
      {"requests only", "1", "0", Behaviour::Requests, {"IdleTimeout", 0}},
      // The whole connection's limit, whatever the activity; code 5.
      {"connection limit", "0", "1", Behaviour::Busy, {"ConnTimeout", 1}},
  };
  ScopedParam auth(SConn::authTimeout(), "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedParam idle(SConn::idleTimeout(), c.idle);
    ScopedParam conn(SConn::connTimeout(), c.conn);
    auto v = connected();
    // The authentication period still applies to a viewer that never speaks.
    int silent = connect();
    Closed got;
    EXPECT_EQ(step([&] { got = behave(*v, c.behaviour, 3000); }), "");
    EXPECT_EQ(got.typeName, c.expected.typeName);
    EXPECT_EQ(got.flags, c.expected.flags);
    std::string bytes;
    EXPECT_TRUE(iotest::runUntil(
        mgr, [&] { return !iotest::readAvailable(silent, bytes); }, 5000, 10))
        << "the silent viewer is closed";
    close(silent);
    v.reset();
    settle();
  }
}

}  // namespace
}  // namespace svr::test
