// What the settings do to a viewer: the time-outs, the input and clipboard
// switches, and disconnecting viewers by their endpoints.
#include <gtest/gtest.h>

#include <chrono>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/libs/svr/ServerFixture_test.h"

namespace svr::test {
namespace {

using refviewer::Viewer;

// Keeps the viewer busy until the server closes it; the close's type name.
// A write that fails because the server has closed leaves its Close message
// to be read.
std::string busyUntilClosed(Viewer& v, int maxMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  try {
    for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
      v.pointerEvent(i % 40, 1, 0);
      roundTrip(v);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (refviewer::ViewerError& e) {
    return e.typeName();
  } catch (plat::Exception&) {
    return closedWith(v);
  }
  return "still open";
}

TEST_F(ServerTest, ConnTimeoutClosesABusyViewer) {
  ScopedParam limit(SConn::connTimeout(), "1");
  auto v = connected();
  std::string closed;
  EXPECT_EQ(step([&] { closed = busyUntilClosed(*v, 20000); }), "");
  EXPECT_EQ(closed, "ConnTimeout");
}

TEST_F(ServerTest, AuthTimeoutClosesOnlyViewersThatDoNotAuthenticate) {
  os::TestLogCapture::Route route("Connections:oscap:100");
  ScopedParam limit(SConn::authTimeout(), "2");
  int silent = connect();
  auto v = connected();
  std::string got;
  EXPECT_TRUE(iotest::runUntil(
      mgr, [&] { return !iotest::readAvailable(silent, got); }, 20000, 10));
  close(silent);
  EXPECT_EQ(got.substr(0, 4), "RFB ");
  EXPECT_EQ(os::TestLogCapture::instance().count(
                "([IdleTimeout] The authentication period has timed out.)"),
            1);
  // The authenticated viewer is past the authentication period.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(step([&] { roundTrip(*v); }), "");
}

TEST_F(ServerTest, InputAndClipboardSwitches) {
  struct Case {
    plat::BoolParameter* param;
    // Which of key, pointer, viewer clipboard, desktop clipboard is off.
    int off;
  } cases[] = {
      {&SServerRfb::acceptKeyEvents(), 0},
      {&SServerRfb::acceptPointerEvents(), 1},
      {&SServerRfb::acceptCutText(), 2},
      {&SServerRfb::sendCutText(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param->getName());
    desktop.keys.clear();
    desktop.pointers.clear();
    desktop.cuts.clear();
    auto v = connected();
    EXPECT_EQ(step([&] {
                v->keyEvent(0x61, true);
                v->pointerEvent(2, 2, 1);
                roundTrip(*v);
              }),
              "");
    ScopedParam off(*c.param, "0");
    // Turning key or pointer input off releases what the viewer holds.
    size_t keysHeld = desktop.keys.size(), pointersHeld = desktop.pointers.size();
    EXPECT_EQ(keysHeld, c.off == 0 ? 2u : 1u);
    EXPECT_EQ(pointersHeld, c.off == 1 ? 2u : 1u);
    if (c.off == 0) {
      EXPECT_EQ(desktop.keys.back(), std::make_pair(0x61u, false));
    }
    if (c.off == 1) {
      EXPECT_EQ(desktop.pointers.back().mask, 0);
    }
    server->serverCutText(4, "down");
    EXPECT_EQ(step([&] {
                v->keyEvent(0x62, true);
                v->pointerEvent(3, 3, 0);
                v->clientCutText("up");
                roundTrip(*v);
              }),
              "");
    EXPECT_EQ(desktop.keys.size() - keysHeld, c.off == 0 ? 0u : 1u);
    EXPECT_EQ(desktop.pointers.size() - pointersHeld, c.off == 1 ? 0u : 1u);
    EXPECT_EQ(desktop.cuts.size(), c.off == 2 ? 0u : 1u);
    EXPECT_EQ(v->serverCutText(), c.off == 3 ? "" : "down");
    v.reset();
    settle();
  }
}

TEST_F(ServerTest, DisconnectClientsByEndpoints) {
  os::TestLogCapture::Route route("SServerRfb:oscap:100");
  rfb::ConnClose reason("by the desktop user", "SessionClosed", rfb::ConnClose::kSession);
  auto a = connected(true, {4, 1}, "10.0.0.1::5000", "10.0.0.9::5900");
  auto b = connected(true, {4, 1}, "10.0.0.2::5000", "10.0.0.9::5900");
  auto c = connected(true, {4, 1}, "10.0.0.2::5001", "10.0.0.9::5900");
  // Both endpoints must match exactly.
  server->disconnectClients("10.0.0.2::5000", "10.0.0.9::5901", reason);
  server->disconnectClients("10.0.0.2", "10.0.0.9::5900", reason);
  EXPECT_EQ(os::TestLogCapture::instance().count("Cannot disconnect. Client with endpoints"), 2);
  EXPECT_EQ(server->countAuthenticatedClients(), 3);
  server->disconnectClients("10.0.0.2::5000", "10.0.0.9::5900", reason);
  EXPECT_EQ(step([&] { EXPECT_EQ(closedWith(*b), "SessionClosed"); }), "");
  EXPECT_EQ(step([&] {
              roundTrip(*a);
              roundTrip(*c);
            }),
            "");
  // No local endpoint: everyone goes.
  server->disconnectClients("10.0.0.1::5000", "", reason);
  EXPECT_EQ(step([&] {
              EXPECT_EQ(closedWith(*a), "SessionClosed");
              EXPECT_EQ(closedWith(*c), "SessionClosed");
            }),
            "");
  settle();
  EXPECT_TRUE(server->getClients().empty());
}

}  // namespace
}  // namespace svr::test
