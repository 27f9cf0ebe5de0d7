/*
 * Drives the descriptor streams over a local socket pair, with the test playing the peer on the
 * other end. The input tests cover waiting with a time-out, non-blocking reads that rewind, and a
 * peer that closes early. The output tests fill the socket, half-close it or write to a closed
 * peer, and watch the result through a recording callback and the count of buffered bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/FdOutStream.h"

namespace rdr {
namespace {

// A connected pair of local stream sockets, closed at the end of the test.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    // Lets the destructor run after a test has closed an end itself, without closing the same
    // number twice.
    fd[i] = -1;
  }
  void setNonBlocking(int i) { fcntl(fd[i], F_SETFL, fcntl(fd[i], F_GETFL) | O_NONBLOCK); }
  void send(int i, const std::string& s) {
    ASSERT_EQ(write(fd[i], s.data(), s.size()), ssize_t(s.size()));
  }
};

class FdInTimeout : public testing::TestWithParam<bool> {};

// Whether the descriptor itself blocks or not, the stream's own wait is
// what ends the read.
TEST_P(FdInTimeout, BlockingReadGivesUpAfterTheTimeout) {
  SocketPair sp;
  if (GetParam()) sp.setNonBlocking(0);
  FdInStream in(sp.fd[0]);
  in.setTimeoutMs(50);
  auto t0 = std::chrono::steady_clock::now();
  try {
    in.readU8();
    FAIL();
  } catch (plat::TimedOut& e) {
    EXPECT_STREQ(e.str(), "Timed out");
  }
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // duration_cast drops fractions, so 49 allows for a wait measured just short of 50 ms; the upper
  // bound only catches a wait without end.
  EXPECT_GE(ms.count(), 49);
  EXPECT_LT(ms.count(), 20000);
  sp.send(1, "x");  // data that is there is read at once
  EXPECT_EQ(in.readU8(), 'x');
}

INSTANTIATE_TEST_SUITE_P(Descriptor, FdInTimeout, testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "NonBlockingFd" : "BlockingFd";
                         });

TEST(FdInStream, NonBlockingModeReturnsAtOnceAndRewinds) {
  SocketPair sp;
  sp.setNonBlocking(0);
  FdInStream in(sp.fd[0]);
  in.setNonBlocking(true);
  // The explicit length is needed because the NULs would otherwise end the string at once.
  sp.send(1, std::string("\x00\x00", 2));
  EXPECT_FALSE(in.check(false, 4));
  EXPECT_THROW(in.readU32(), BlockException);
  EXPECT_EQ(in.pos(), 0);
  sp.send(1, std::string("\x01\x02", 2));
  // The first two bytes survived the BlockException: 00 00 and 01 02 together make 0x00000102.
  EXPECT_EQ(in.readU32(), 0x0102u);

  in.setTimedOut(true);  // the transport's time-out, even with data pending
  sp.send(1, "y");
  EXPECT_THROW(in.readU8(), plat::TimedOut);
}

TEST(FdInStream, PeerClosingMidUnitEndsTheStream) {
  SocketPair sp;
  FdInStream in(sp.fd[0]);
  // A length of 5 followed by only 3 bytes, so the second read meets the close halfway.
  sp.send(1, std::string("\x00\x00\x00\x05hel", 7));
  sp.closeEnd(1);
  EXPECT_EQ(in.readU32(), 5u);
  uint8_t buf[5];
  try {
    (void)in.readBytes(buf, 5);
    FAIL();
  } catch (EndOfStream& e) {
    EXPECT_STREQ(e.str(), "End of IO stream");
  }
  FdInStream moved(std::move(in));
  EXPECT_EQ(in.getFd(), -1);
  EXPECT_EQ(moved.getFd(), sp.fd[0]);
}

class RecordingCallback : public FdOutStream::Callback {
 public:
  std::vector<bool> blocked;
  int shutdowns = 0;
  void writeBlocked(FdOutStream*, bool b) override { blocked.push_back(b); }
  void writeShutdown(FdOutStream*) override { shutdowns++; }
};

TEST(FdOutStream, PeerThatReadsNothingBlocksLazyWritesAndTimesOutWaitingOnes) {
  SocketPair sp;
  sp.setNonBlocking(0);
  // Declared before out and so destroyed after it: out's destructor may still write and call back.
  RecordingCallback cb;
  FdOutStream out(sp.fd[0]);
  out.setCallback(&cb);
  out.setLazy(true);
  out.setTimeoutMs(50);
  std::string chunk(4096, 'z');
  // Fill the socket until a lazy flush leaves bytes pending.
  for (int i = 0; i < 10000 && out.bytesBuffered() == 0; i++) {
    // Nobody reads the other end, so the socket fills up; the loop's limit of about 40 MB only
    // guards against running forever.
    out.writeBytes(chunk.data(), int(chunk.size()));
    out.flush();
  }
  ASSERT_GT(out.bytesBuffered(), 0);
  ASSERT_FALSE(cb.blocked.empty());
  // The first write went through, and the last one found the socket full.
  EXPECT_FALSE(cb.blocked.front());
  EXPECT_TRUE(cb.blocked.back());

  try {
    out.setLazy(false);  // flushes, now waiting
    FAIL();
  } catch (plat::TimedOut& e) {
    EXPECT_STREQ(e.str(), "Timed out");
  }
}

TEST(FdOutStream, ShutdownWaitsForTheBufferToDrain) {
  SocketPair sp;
  RecordingCallback cb;
  FdOutStream out(sp.fd[0]);
  out.setCallback(&cb);
  out.writeBytes("abc", 3);
  EXPECT_TRUE(out.shutdownWrite());
  EXPECT_EQ(cb.shutdowns, 1);
  char buf[8];
  // An open but empty connection gives -1 with EAGAIN, while a half-closed one would give 0.
  EXPECT_EQ(recv(sp.fd[1], buf, sizeof buf, MSG_DONTWAIT), -1);  // not half-closed yet
  EXPECT_EQ(errno, EAGAIN);
  out.flush();
  // Repeated because the first call found 3 bytes pending and left the descriptor open.
  EXPECT_TRUE(out.shutdownWrite());
  EXPECT_EQ(cb.shutdowns, 2);
  EXPECT_EQ(recv(sp.fd[1], buf, sizeof buf, 0), 3);
  EXPECT_EQ(recv(sp.fd[1], buf, sizeof buf, 0), 0);  // end of stream
}

TEST(FdOutStream, WritingToAClosedPeerIsAnErrorNotASignal) {
  SocketPair sp;
  sp.closeEnd(1);
  FdOutStream out(sp.fd[0]);
  out.writeBytes("abc", 3);
  try {
    out.flush();
    FAIL();
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), EPIPE);
  }
  // A lazy stream that does not throw keeps the bytes and only logs.
  out.setThrowErrors(false);
  // Both settings are needed, as a waiting write throws regardless of throwErrors.
  out.setLazy(true);
  out.flush();
  EXPECT_EQ(out.bytesBuffered(), 3);
}

}  // namespace
}  // namespace rdr
