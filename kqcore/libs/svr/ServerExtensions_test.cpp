// The small extensions every connection gets: "RelPtr" relative pointer
// motion, the "UserAgent" exchange, and "MultiSurface", which only announces
// itself, and the bound on the names a viewer may enable. The viewer sends
// their messages through a tap that also records what the server writes.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/OutStreamV4.h"
#include "kqcore/libs/svr/MultiSurfaceExtension.h"
#include "kqcore/libs/svr/ServerFixture_test.h"

namespace svr::test {
namespace {

// Relays bytes between the server's socket and the viewer's, keeping what
// the server sent; inject() writes a message of the test's own to the server.
class Tap {
 public:
  // Takes over serverFd, the far end of a transport the server already holds, and makes a second
  // socket pair for the viewer. The viewer's bytes then go viewerFd, mine, server, and the answers
  // come back the same way.
  explicit Tap(int serverFd) : server(serverFd) {
    int fds[2];
    iotest::socketPair(fds);
    mine = fds[0];
    viewerFd = fds[1];
    // Started last, because run() uses both descriptors straight away.
    relay = std::thread([this] { run(); });
  }
  // The relay is joined before the descriptors are closed, so it cannot poll or read a closed one.
  // The wait is short, as poll wakes at least every 20 ms to look at stop. Closing `server` is
  // what lets the server see the connection end; viewerFd is left to the viewer.
  ~Tap() {
    stop = true;
    relay.join();
    ::close(mine);
    ::close(server);
  }
  // The viewer's end; the viewer owns it.
  int viewerFd;

  // An ExtensionMsg (4.1 framing) for `name` with `payload`.
  void inject(const std::string& name, const std::string& payload) {
    // The body is the message type 18 in two bytes, one byte of name length, the name, then the
    // raw payload, which gets no length of its own. A "RelPtr" motion comes to 2 + 1 + 6 + 5 = 14
    // bytes.
    rdr::MemOutStream mem;
    rdr::OutStreamV4 v4(&mem);
    v4.startMsg();
    v4.writeU16(18);
    v4.writeU8(uint8_t(name.size()));
    v4.writeBytes(name.data(), int(name.size()));
    v4.writeBytes(payload.data(), int(payload.size()));
    v4.endMsg(true);
    // The bytes are in the server's socket when inject returns, so a roundTrip started afterwards
    // is answered only after the server has handled them. Call it when the viewer is idle, as the
    // tests do by finishing a roundTrip first: the lock in writeAll keeps single writes apart, not
    // whole viewer messages.
    writeAll(server, mem.data(), mem.length());
  }
  // Returns a copy made under the lock, since the relay thread may be appending at the same
  // moment.
  std::string fromServer() {
    std::lock_guard<std::mutex> l(mutex);
    return received;
  }

 private:
  // Goes on after a short write until all n bytes are out, and gives up quietly on an error, such
  // as a peer that has gone. The lock is held for the whole loop so that inject, on the test
  // thread, cannot land inside a block the relay is writing.
  void writeAll(int fd, const void* data, int n) {
    std::lock_guard<std::mutex> l(writeMutex);
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::write(fd, p, size_t(n));
      if (w <= 0) return;
      p += w;
      n -= int(w);
    }
  }
  void run() {
    char buf[65536];
    while (!stop) {
      pollfd p[2] = {{server, POLLIN, 0}, {mine, POLLIN, 0}};
      // A timeout and a poll error are treated alike: go round again and look at stop.
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        // A hang-up is let through as well, so that the read below meets the end of the stream
        // instead of the loop spinning on it.
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        // The end of either side stops the relay in both directions. Nothing is closed here, so
        // the other side notices only when the Tap is destroyed.
        if (n <= 0) return;
        if (i == 0) {
          // Recorded before it is passed on: whatever the viewer has already read is certain to be
          // in `received`.
          std::lock_guard<std::mutex> l(mutex);
          received.append(buf, size_t(n));
        }
        writeAll(i == 0 ? mine : server, buf, int(n));
      }
    }
  }

  int server, mine;
  std::atomic<bool> stop{false};
  // `mutex` guards `received`; `writeMutex` keeps the relay and inject from writing at the same
  // time.
  std::mutex mutex, writeMutex;
  std::string received;
  std::thread relay;
};

// One length byte, then the text, so at most 255 characters fit. "UserAgent" becomes the byte 9
// and its nine letters.
std::string string8(const std::string& s) {
  return std::string(1, char(s.size())) + s;
}

// The five-byte payload: the button mask, then dx and dy with the high byte first. relPtr(1, -5,
// 3) gives 01 FF FB 00 03. The cast to uint16_t turns -5 into 0xFFFB before the shift, so no
// negative value is shifted.
std::string relPtr(uint8_t mask, int16_t dx, int16_t dy) {
  return {char(mask), char(uint16_t(dx) >> 8), char(dx & 0xFF), char(uint16_t(dy) >> 8),
          char(dy & 0xFF)};
}

class ExtensionsTest : public ServerTest {
 protected:
  // Connects a viewer through a new Tap and returns once the server has answered its first
  // request. Callers declare the tap before the viewer, so at the end of a test the viewer goes
  // first and the relay is still there while it does.
  std::unique_ptr<refviewer::Viewer> tapped(std::unique_ptr<Tap>& tap) {
    tap = std::make_unique<Tap>(connect());
    auto v = std::make_unique<refviewer::Viewer>(tap->viewerFd, true);
    v->setTimeoutMs(10000);
    // The viewer blocks while it reads, so it runs on step's worker thread while this thread turns
    // the server's loop. Called directly, it would wait for a server that gets no chance to run.
    EXPECT_EQ(step([&] {
                v->handshake({});
                roundTrip(*v);
              }),
              "");
    return v;
  }
};

// Fills the allowance exactly, changes it without growing it, then goes one name over. The
// roundTrip in the middle proves that the connection survived up to the limit, so the close can
// only come from the last name.
TEST_F(ServerTest, EnabledExtensionNamesAreBounded) {
  auto v = connected();
  EXPECT_EQ(step([&] {
              for (size_t i = 0; i < rfb::Connection::kMaxPeerExtensions; i++)
                v->enableExtension("ext-" + std::to_string(i), true);
              // Enabled again, or swapped for another: still within bounds.
              v->enableExtension("ext-0", true);
              // Disabling a name gives its place back, which "other" then takes; the count stays
              // at kMaxPeerExtensions.
              v->enableExtension("ext-1", false);
              v->enableExtension("other", true);
              roundTrip(*v);
            }),
            "");
  std::string closed;
  EXPECT_EQ(step([&] {
              // The first name beyond the limit. closedWith then reads until the viewer throws and
              // yields the type name of the server's Close message.
              v->enableExtension("one too many", true);
              closed = closedWith(*v);
            }),
            "");
  EXPECT_EQ(closed, "TooManyExtensions");
}

// Relative motion must reach the desktop as a pointer event marked relative, hold off other
// viewers while a button is down, and be released when its viewer leaves.
TEST_F(ExtensionsTest, RelPtrMotionTakesThePointerRoad) {
  std::unique_ptr<Tap> tap;
  auto v = tapped(tap);
  auto other = connected();
  EXPECT_EQ(v->serverExtensions().count("RelPtr"), 1u);
  EXPECT_EQ(step([&] {
              v->enableExtension("RelPtr", true);
              roundTrip(*v);
            }),
            "");
  // Mask 1 presses a button and keeps it down for the rest of the test; the checks on the second
  // viewer and on the release depend on it.
  tap->inject("RelPtr", relPtr(1, -5, 3));
  EXPECT_EQ(step([&] {
              // The first viewer's round trip comes first so that the press has been handled
              // before the other viewer moves its pointer.
              roundTrip(*v);
              // The relative viewer holds a button: the other's pointer waits.
              other->pointerEvent(7, 7, 0);
              roundTrip(*other);
            }),
            "");
  // One record, not two: the other viewer's move to (7, 7) has been handled by now and did not
  // reach the desktop.
  ASSERT_EQ(desktop.pointers.size(), 1u);
  EXPECT_EQ(desktop.pointers[0].pos, rfb::Point(-5, 3));
  EXPECT_EQ(desktop.pointers[0].mask, 1);
  EXPECT_TRUE(desktop.pointers[0].relative);
  // Leaving with the button held releases it as relative motion (0, 0).
  v.reset();
  // The viewer's end is already closed, but the server's socket stays open until the Tap closes it
  // here. settle() then turns the loop so that the server can notice and let go of the button.
  tap.reset();
  settle();
  ASSERT_EQ(desktop.pointers.size(), 2u);
  EXPECT_EQ(desktop.pointers[1].pos, rfb::Point(0, 0));
  EXPECT_EQ(desktop.pointers[1].mask, 0);
  EXPECT_TRUE(desktop.pointers[1].relative);
}

TEST_F(ExtensionsTest, UserAgentsAreExchanged) {
  os::TestLogCapture::Route route("SServerRfb:oscap:100");
  std::unique_ptr<Tap> tap;
  auto v = tapped(tap);
  // The only client in this test, so back() is the tapped one.
  SConn* conn = server->getClients().back();
  // Sent though the viewer never enabled it.
  EXPECT_NE(tap->fromServer().find(string8("UserAgent") + string8("svr-test/1")),
            std::string::npos);
  EXPECT_EQ(v->serverExtensions().count("UserAgent"), 1u);
  EXPECT_EQ(step([&] {
              v->enableExtension("UserAgent", true);
              roundTrip(*v);
            }),
            "");
  // The same agent is sent twice to show that a repeat is accepted and logged again: the log count
  // is 1 after the first round and 2 after the second.
  for (int i = 1; i <= 2; i++) {
    tap->inject("UserAgent", string8("viewer/2"));
    EXPECT_EQ(step([&] { roundTrip(*v); }), "");
    EXPECT_STREQ(conn->peerUserAgent.c_str(), "viewer/2");
    EXPECT_EQ(os::TestLogCapture::instance().count("Peer user agent viewer/2"), i);
  }
}

// One viewer connects before the extension is set and one after. Both must learn of it, the first
// in mid-session, and a viewer must also see it withdrawn.
TEST_F(ExtensionsTest, MultiSurfaceOnlyAnnouncesItself) {
  rfbext::MultiSurfaceExtension multi;
  std::unique_ptr<Tap> tap;
  auto before = tapped(tap);
  EXPECT_EQ(before->serverExtensions().count("MultiSurface"), 0u);
  // Counted first, so that the checks hold however many extensions the server sets up for itself.
  size_t builtIn = server->getExtensions().size();
  server->setExtension(&multi, true);
  server->setExtension(&multi, true);  // already there: nothing changes
  EXPECT_EQ(server->getExtensions().size(), builtIn + 1);
  auto after = connected();
  EXPECT_EQ(step([&] {
              // The round trip makes the viewer read what the server has sent since, including the
              // announcement, before its list is checked.
              roundTrip(*before);
              roundTrip(*after);
            }),
            "");
  EXPECT_EQ(before->serverExtensions().count("MultiSurface"), 1u);
  EXPECT_EQ(after->serverExtensions().count("MultiSurface"), 1u);
  // A payload for it is accepted and ignored.
  EXPECT_EQ(step([&] {
              before->enableExtension("MultiSurface", true);
              roundTrip(*before);
            }),
            "");
  tap->inject("MultiSurface", "xyz");
  // An answer here shows that the three payload bytes neither closed the connection nor upset the
  // reading of the next message.
  EXPECT_EQ(step([&] { roundTrip(*before); }), "");
  // `multi` is local to the test while the server belongs to the fixture and outlives it, so the
  // extension is taken out before it goes out of scope.
  server->setExtension(&multi, false);
  EXPECT_EQ(server->getExtensions().size(), builtIn);
  EXPECT_EQ(step([&] { roundTrip(*after); }), "");
  EXPECT_EQ(after->serverExtensions().count("MultiSurface"), 0u);
}

// Relative motion passes the same gates as PointerEvent.
TEST_F(ExtensionsTest, RelPtrObeysThePointerGates) {
  // Each case shuts one gate and leaves the other open, so an empty record can be put down to that
  // gate alone: the first turns pointer events off with no local input, the second accepts them
  // but reports local input.
  struct Case {
    const char* name;
    const char* acceptPointer;
    bool localInput;
  } cases[] = {
      {"AcceptPointerEvents off", "0", false},
      {"local input has priority", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The desktop is shared by the cases, so records of an earlier one must not count.
    desktop.pointers.clear();
    // Set in both cases, but it matters only in the second, the one that calls
    // localInputDetected(). Both overrides end with the loop body.
    ScopedParam prio(SServerRfb::localInputPriorityTime(), "60000");
    ScopedParam pointer(SServerRfb::acceptPointerEvents(), c.acceptPointer);
    std::unique_ptr<Tap> tap;
    auto v = tapped(tap);
    EXPECT_EQ(step([&] {
                v->enableExtension("RelPtr", true);
                roundTrip(*v);
              }),
              "");
    if (c.localInput) server->localInputDetected();
    // The same message that is recorded as a press in RelPtrMotionTakesThePointerRoad, so its
    // absence here is the gates' doing. The round trip after it rules out that it is merely still
    // on its way.
    tap->inject("RelPtr", relPtr(1, -5, 3));
    EXPECT_EQ(step([&] { roundTrip(*v); }), "");
    EXPECT_TRUE(desktop.pointers.empty());
    // Taken down inside the loop, while the overrides still apply, so that the next case starts
    // with no client left on the server.
    v.reset();
    tap.reset();
    settle();
  }
}

}  // namespace
}  // namespace svr::test
