// The reference viewer's side of the data relay, against the fake relay and
// joined to the server's connector.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include "kqcore/base/plat/Time.h"
#include "libs/hosted/DataRelayTestUtil_test.h"
#include "tools/refviewer/RelayClient.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/ViewerError.h"

namespace hosted {
namespace {

using refviewer::RelayClient;
using refviewer::ViewerError;
using test::FakeRelay;

// Reuses the relay fixture. Tests of the viewer alone work on a plain descriptor with blocking
// calls; only the final test also runs the server's connector on the loop.
class DataRelayViewerTest : public test::RelayLoopTest {};

// The same seed gives the same bytes, so a whole transfer can be compared with what was sent, and
// different seeds tell the two directions apart.
std::string pattern(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

void sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // With MSG_NOSIGNAL a closed peer gives an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw plat::SystemException("send", errno);
    // send may take only a part of the data; the next round goes on from there.
    done += size_t(n);
  }
}

// Up to `size` bytes, until the stream ends or nothing comes for 20 s.
std::string receive(int fd, size_t size) {
  std::string got;
  char buf[65536];
  while (got.size() < size && plat::waitFdReady(fd, false, 20000)) {
    // Asks for no more than is still missing, so bytes beyond the requested size stay in the
    // socket.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

int connectTo(const FakeRelay& relay) {
  return refviewer::connectTcp("127.0.0.1:" + std::to_string(relay.port()), 5000);
}

// The error text of a join, or "" when it succeeded; Refused and Protocol
// errors are marked as such.
std::string joinError(int fd, const std::string& id, const std::string& secret,
                      const RelayClient::Options& options = {}) {
  try {
    RelayClient::join(fd, id, secret, options);
    return "";
  } catch (ViewerError& e) {
    return std::string(ViewerError::kindName(e.kind())) + ": " + e.what();
  } catch (plat::Exception& e) {
    return e.str();
  }
}

// Runs the same exchange with whole messages and with one-byte segments, the latter with the
// shortest challenge allowed, 10 bytes.
TEST_F(DataRelayViewerTest, JoinsWholeOrSplitAndLeavesTheBytesBehindTheStart) {
  FakeRelay relay(R"({"echo": {"secret": "pw", "solo": true, "after_start": "414243"},
    "slow": {"secret": "pw", "solo": true, "after_start": "414243", "split": 1,
             "split_delay": 0.01, "challenge_len": 10}})");
  ASSERT_TRUE(relay.ok());
  int n = 0;
  for (const char* session : {"echo", "slow"}) {
    SCOPED_TRACE(session);
    // Counts along with the relay's connection numbers, so the log line looked up below belongs to
    // this session.
    n++;
    int fd = connectTo(relay);
    EXPECT_EQ(joinError(fd, session, "pw"), "");
    EXPECT_EQ(relay.count("answer " + std::to_string(n) + " ok"), 1);
    sendAll(fd, "ping");
    // The descriptor is read directly here. Had join read past START_TRANSFER, some of "ABC" would
    // be missing.
    EXPECT_EQ(receive(fd, 7), "ABCping");
    ::close(fd);
  }
}

// Sends the viewer faults like those the server's connector is tested with. Refusals carry the
// relay's reason, while protocol errors have wording of the viewer's own.
TEST_F(DataRelayViewerTest, RefusalsAndProtocolFaults) {
  FakeRelay relay(R"({
    "known": {"secret": "right"},
    "invalid": {"secret": "x", "fail": 0},
    "afteranswer": {"secret": "x", "fail": 3, "fail_at": "answer"},
    "nine": {"secret": "x", "fail": 9},
    "short": {"script": ["81000900112233445566778899"]},
    "twice": {"script": ["81000a00112233445566778899", "81000a00112233445566778899"]},
    "early": {"script": ["830000"]},
    "v1": {"script": ["81010a00112233445566778899"]},
    "closes": {"script": [], "then": "close"}})");
  ASSERT_TRUE(relay.ok());
  struct Case {
    const char* session;
    const char* secret;
    const char* error;
  };
  // The prefix before the first colon is the ViewerError kind. "closes" has none, because a stream
  // that ends arrives as another exception type.
  const Case cases[] = {
      {"known", "wrong", "connection refused: Session rejected: Invalid response to challenge"},
      {"unknown", "x", "connection refused: Session rejected: Unknown session Id"},
      {"invalid", "x", "connection refused: Session rejected: Invalid message"},
      {"afteranswer", "x", "connection refused: Session rejected: Timeout waiting for peer"},
      {"nine", "x", "connection refused: Session rejected: unknown reason 9"},
      {"short", "x", "protocol error: CHALLENGE of 9 bytes"},
      {"twice", "x", "protocol error: a second CHALLENGE"},
      {"early", "x", "protocol error: START_TRANSFER before CHALLENGE"},
      {"v1", "x", "protocol error: relay message version 1"},
      {"closes", "x", "the relay closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    int fd = connectTo(relay);
    EXPECT_EQ(joinError(fd, c.session, c.secret), c.error);
    ::close(fd);
  }
}

// Shortens both intervals so that the test takes well under a second: at 40 ms, 600 ms have room
// for about 15 keep-alives. Asking for 5 leaves slack for a slow machine.
TEST_F(DataRelayViewerTest, KeepAlivesWhileWaitingThenThePeerJoinTimeOut) {
  FakeRelay relay(R"({"lonely": {"secret": "pw"}})");
  ASSERT_TRUE(relay.ok());
  int fd = connectTo(relay);
  RelayClient::Options options;
  options.keepAliveMs = 40;
  options.peerJoinTimeoutMs = 600;
  EXPECT_EQ(joinError(fd, "lonely", "pw", options), "Peer did not join Data-Relay session");
  // Their acknowledgements were read and passed over on the way.
  EXPECT_GE(relay.count("keepalive 1"), 5);
  EXPECT_EQ(relay.count("answer 1 ok"), 1);
  ::close(fd);
}

// Uses a socket pair in place of a relay, so that the other end can show whether anything was
// written.
TEST_F(DataRelayViewerTest, RefusesALongSessionIdWithNothingSent) {
  int fds[2];
  iotest::socketPair(fds);
  EXPECT_EQ(joinError(fds[0], std::string(256, 'v'), "pw"),
            "relay session id of 256 bytes does not fit (at most 255)");
  char c;
  // An open but empty socket gives -1 with EAGAIN. Any byte sent would give 1, and a closed peer
  // 0.
  EXPECT_EQ(::recv(fds[1], &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Joins both real ends through one relay session. The server's connector runs on this thread's
// loop, the viewer on a thread of its own, and each sends 10 << 20 = 10485760 bytes while
// receiving as many.
TEST_F(DataRelayViewerTest, ServerAndViewerExchangeTenMegabytesThroughTheRelay) {
  FakeRelay relay(R"({"pair": {"secret": "shared"}})");
  ASSERT_TRUE(relay.ok());
  const size_t kSize = 10 << 20;
  const std::string toViewer = pattern(kSize, 1);
  const std::string toServer = pattern(kSize, 2);

  std::string viewerError;
  std::string viewerGot;
  // Atomic because the loop's thread polls it while the viewer runs. The two strings above are
  // plain, so they are read only after the thread has been joined.
  std::atomic<bool> viewerDone{false};
  start(relay.port(), "pair", "shared", 20000);
  std::thread viewer([&] {
    int fd = -1;
    try {
      fd = connectTo(relay);
      RelayClient::Options options;
      options.peerJoinTimeoutMs = 20000;
      RelayClient::join(fd, "pair", "shared", options);
      // A writer that nobody reads any more gives up.
      timeval limit{20, 0};
      // A blocked send then fails after 20 seconds, sendAll throws, and the join of the writer
      // below cannot wait for ever.
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      // Writing gets its own thread so that both directions move at once. If each side wrote
      // everything before reading, full buffers could stop them both.
      std::thread writer([&] {
        try {
          sendAll(fd, toServer);
        } catch (plat::Exception&) {
        }
      });
      viewerGot = receive(fd, kSize);
      writer.join();
    } catch (ViewerError& e) {
      viewerError = e.what();
    } catch (plat::Exception& e) {
      viewerError = e.str();
    }
    if (fd >= 0) ::close(fd);
    viewerDone = true;
  });

  // Kept in a variable instead of asserted: a failed ASSERT returns from the test, and destroying
  // a std::thread that is not yet joined ends the process.
  bool joined = waitForReport() && reports.connects == 1;
  test::Collector app;
  if (joined) {
    // Lets the collector clear reports.io if the stream ends by itself, so the cleanup below and
    // the fixture do not touch a deleted stream.
    app.holder = &reports.io;
    reports.io->setHandler(&app, true);
    reports.io->out->writeBytes(toViewer.data(), int(toViewer.size()));
    reports.io->out->flush();
    // Generous: 20 MB through the fake relay on a loaded machine.
    iotest::runUntil(
        loop, [&] { return app.got.size() >= kSize && viewerDone; }, 60000, 10);
  }
  // Whatever happened, the viewer's thread ends once the server's side is
  // gone.
  if (reports.io) {
    reports.io->setHandler(nullptr, false);
    reports.io->shutdown(false, false);
    reports.io = nullptr;
  }
  // The socket closes at the next passes.
  settle();
  // From here on viewerGot and viewerError can be read, and a failing assertion may return.
  viewer.join();

  ASSERT_TRUE(joined) << reports.error;
  EXPECT_EQ(viewerError, "");
  EXPECT_TRUE(viewerDone);
  EXPECT_EQ(app.got.size(), kSize);
  EXPECT_TRUE(app.got == toServer);
  EXPECT_EQ(viewerGot.size(), kSize);
  EXPECT_TRUE(viewerGot == toViewer);
  // Either side may be the relay's connection 1, so the sum is checked: each of the two must have
  // answered its challenge correctly once.
  EXPECT_EQ(relay.count("answer 1 ok") + relay.count("answer 2 ok"), 2);
}

}  // namespace
}  // namespace hosted
