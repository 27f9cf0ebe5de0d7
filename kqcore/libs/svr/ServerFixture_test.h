// A small desktop of the tests' own (a framebuffer with a moving pattern
// that records the input it gets) and an RFB server on the test thread's
// event loop, with reference viewers run on worker threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "kqcore/libs/rfbsec/SSecTypeNone.h"
#include "kqcore/libs/svr/QueryConnHandler.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SDesktop.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "kqcore/libs/svr/UserAgentExt.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace svr::test {

// Holds every query (the desktop is attended): the connection waits in the
// query state.
struct HoldQuery : QueryConnHandler {
  bool isAttended() override { return true; }
  void queryConnect(SConn* c) override { held = c; }
  void cancelQuery(SConn* c) override {
    if (held == c) held = nullptr;
  }
  SConn* held = nullptr;
};

// 0xRRGGBB of the pattern at (x, y) in frame `frame`: eight colours whose
// channels are 0 or 255, so every true-colour format holds them exactly.
inline uint32_t patternColour(int x, int y, int frame) {
  int i = (x / 3 + y / 2 + frame) % 8;
  return ((i & 1) ? 0xFF0000u : 0) | ((i & 2) ? 0xFF00u : 0) | ((i & 4) ? 0xFFu : 0);
}

struct PointerRecord {
  rfb::Point pos;
  int mask;
  bool relative;
};

class FakeDesktop : public SDesktop {
 public:
  FakeDesktop(int w = 48, int h = 24)
      : pb(rfb::PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0), rfb::Rect(0, 0, w, h)) {
    paint(0);
  }
  void paint(int frame) {
    for (int y = 0; y < pb.height(); y++)
      for (int x = 0; x < pb.width(); x++)
        pb.setPixel(rfb::Point(x, y), patternColour(x, y, frame));
  }
  void start(SServer* s) override {
    starts++;
    server = s;
    s->setPixelBuffer(&pb);
  }
  void stop() override { stops++; }
  void fbUpdateRequest() override { fburs++; }
  bool syncUpdates(uint32_t id) override {
    syncs.push_back(id);
    return answersSyncs;
  }
  rfb::Rect getFramebufferRect() override { return pb.getRect(); }
  bool adjustPixelFormat(rfb::PixelFormat&) override { return false; }
  void keyEvent(uint32_t keysym, bool down) override { keys.emplace_back(keysym, down); }
  void pointerEvent(const rfb::Point& pos, int mask, bool relative) override {
    pointers.push_back({pos, mask, relative});
  }
  void clientCutText(uint32_t length, const char* text) override {
    cuts.emplace_back(text, length);
  }

  rfb::ManagedPixelBuffer pb;
  SServer* server = nullptr;
  int starts = 0, stops = 0, fburs = 0;
  // Whether syncUpdates promises an answer, and the ids it was asked.
  bool answersSyncs = false;
  std::vector<uint32_t> syncs;
  std::vector<std::pair<uint32_t, bool>> keys;
  std::vector<PointerRecord> pointers;
  std::vector<std::string> cuts;
};

// Anonymous sessions with chosen permissions.
class TestSessions : public kqauth::SSessionNoneFactory {
 public:
  std::unique_ptr<kqauth::SSession> create(const char* backend) override {
    auto s = std::make_unique<kqauth::SSessionWithPerms>("", backend,
                                                         kqauth::Permissions(perms.c_str()));
    s->setAlwaysQuery(alwaysQuery);
    return s;
  }
  std::string perms = "skpcq";
  bool alwaysQuery = false;
};

// Waits for the server to close the viewer; the Close message's type name,
// or the viewer's error text in angle brackets.
inline std::string closedWith(refviewer::Viewer& v) {
  try {
    for (;;) v.processMessage();
  } catch (refviewer::ViewerError& e) {
    return e.typeName().empty() ? std::string("<") + e.what() + ">" : e.typeName();
  } catch (plat::Exception& e) {
    return std::string("<") + e.str() + ">";
  } catch (std::exception& e) {
    return std::string("<") + e.what() + ">";
  }
}

// A small non-incremental request answered in order: everything the viewer
// sent before it has been handled.
inline void roundTrip(refviewer::Viewer& v) {
  v.requestUpdate(refviewer::Rect{0, 0, 1, 1}, false);
  v.readUntilUpdateEnd();
}

// A socket transport that names its endpoints as a TCP one would.
class NamedFdIo : public io::FdIo {
 public:
  NamedFdIo(int fd, std::string peer, std::string local)
      : FdIo(fd, true, false), peer(std::move(peer)), local(std::move(local)) {}
  const char* peerEndpoint() override { return peer.c_str(); }
  const char* myEndpoint() override { return local.c_str(); }

 private:
  std::string peer, local;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : none(&registry, &sessions) {
    kqauth::test::useEnglishAndAllLetters();
    rfb::UserAgentExt::serverInstance().setText("svr-test/1");
    registry.secTypes = {1};
    server = std::make_unique<SServerRfb>("desk", &desktop, &registry, nullptr, nullptr, false);
  }
  ~ServerTest() override {
    server.reset();
    for (int i = 0; i < 5; i++) mgr.processEvents(0);
  }

  // A new transport on the server; the viewer's end of the socket pair.
  int connect(const char* peer = "", const char* local = "") {
    int fds[2];
    iotest::socketPair(fds);
    server->addClient(new NamedFdIo(fds[0], peer, local));
    return fds[1];
  }
  std::unique_ptr<refviewer::Viewer> viewer(const char* peer = "", const char* local = "") {
    auto v = std::make_unique<refviewer::Viewer>(connect(peer, local), true);
    v->setTimeoutMs(10000);
    return v;
  }
  // Runs fn on a worker thread while the server's loop turns; the text of
  // what the viewer threw, or "".
  std::string step(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::string error;
    std::thread t([&] {
      try {
        fn();
      } catch (plat::Exception& e) {
        error = std::string(e.str()).empty() ? "exception" : e.str();
      } catch (std::exception& e) {
        error = e.what();
        if (error.empty()) error = "exception";
      }
      done = true;
    });
    iotest::runUntil(
        mgr, [&] { return done.load(); }, 30000, 5);
    t.join();
    return error;
  }
  void settle() {
    for (int i = 0; i < 10; i++) mgr.processEvents(5);
  }
  std::unique_ptr<refviewer::Viewer> connected(bool shared = true,
                                               refviewer::Version version = {4, 1},
                                               const char* peer = "", const char* local = "") {
    auto v = viewer(peer, local);
    refviewer::ViewerOptions o;
    o.shared = shared;
    o.version = version;
    EXPECT_EQ(step([&] { v->handshake(o); }), "");
    return v;
  }

  // Nested: the agent-link tests of this program keep a process loop.
  io::FdSelectManager mgr{true};
  FakeDesktop desktop;
  TestSessions sessions;
  rfbsec::SSecTypeFactoryMgr registry;
  rfbsec::SSecTypeNoneFactory none;
  std::unique_ptr<SServerRfb> server;
};

// Sets a parameter for the scope.
// The viewer's handshake on a worker thread: "" when it was admitted, else
// the server's close text (other failures in angle brackets).
inline std::future<std::string> handshakeAsync(refviewer::Viewer* v) {
  return std::async(std::launch::async, [v] {
    try {
      refviewer::ViewerOptions o;
      v->handshake(o);
      return std::string();
    } catch (refviewer::ViewerError& e) {
      return std::string(e.what());
    } catch (plat::Exception& e) {
      return std::string("<") + e.str() + ">";
    } catch (std::exception& e) {
      return std::string("<") + e.what() + ">";
    }
  });
}

class ScopedParam {
 public:
  ScopedParam(plat::ConfigParameter& p, const char* value) : p_(p) { p_.setParam(value, 10); }
  ~ScopedParam() { p_.unsetParam(10, true); }

 private:
  plat::ConfigParameter& p_;
};

}  // namespace svr::test
