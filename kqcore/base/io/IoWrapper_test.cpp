/*
 * Checks wrapped transports over a real socket pair: the wrapper sits on one end, the test reads
 * and writes the other, and runUntil turns the event loop until the expected state is there. The
 * handler records which transport it was shown, and counters raised in destructors tell when the
 * inner transport and the wrapper are gone. Those counters live in the fixture, which has to
 * outlast both objects. The datagram tests need no loop: they compare the answers of a wrapper and
 * of a bare base with fixed values.
 */
#include "kqcore/base/io/IoWrapper.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/io/DgramWrapper.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/NamedIo.h"

namespace {

using iotest::CountedFdIo;
using iotest::runUntil;

struct Handler : io::IoHandler {
  void ioReadable(io::Io* io) override {
    seen = io;
    readable++;
    // The loop has no exit of its own and ends only by an exception out of the stream calls. Each
    // byte is in got before the checkpoint behind it is set.
    while (true) {
      got.push_back(char(io->in->readU8()));
      io->in->setCheckpoint();
    }
  }
  void ioWritable(io::Io* io) override {
    seen = io;
    writable++;
  }
  void ioShutdown(io::Io* io) override {
    seen = io;
    shutdown++;
  }
  io::Io* seen = nullptr;
  int readable = 0, writable = 0, shutdown = 0;
  std::string got;
};

// Deletes itself after the inner transport's end, counting it.
class CountedWrapper : public io::IoWrapper {
 public:
  CountedWrapper(io::Io* inner, io::IoHandler* h, int* deleted)
      : io::IoWrapper(inner, h), deleted_(deleted) {}
  ~CountedWrapper() override { (*deleted_)++; }

 private:
  int* deleted_;
};

class IoWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iotest::socketPair(fds);
    inner = new CountedFdIo(fds[0], &innerDeleted);
    // Set before a test builds its wrapper, because the flags are copied in the wrapper's
    // constructor and later additions stay on one side.
    inner->addFlag("incoming");
  }
  void TearDown() override { close(fds[1]); }
  int fds[2];
  int innerDeleted = 0, wrapperDeleted = 0;
  CountedFdIo* inner;
  io::FdSelectManager mgr;
};

TEST_F(IoWrapperTest, HandlerSeesTheWrapperAndDataFlowsThroughTheInnerStreams) {
  Handler h;
  auto* w = new CountedWrapper(inner, &h, &wrapperDeleted);
  EXPECT_EQ(w->in, inner->in);
  EXPECT_EQ(w->out, inner->out);
  w->addFlag("skipQuery");
  EXPECT_TRUE(w->hasFlag("incoming"));
  EXPECT_FALSE(inner->hasFlag("skipQuery")) << "the flags are a snapshot";
  w->setTimeout(1234);
  EXPECT_EQ(inner->fdInStream()->getTimeoutMs(), 1234);
  EXPECT_EQ(inner->fdOutStream()->getTimeoutMs(), 1234);

  ASSERT_EQ(write(fds[1], "in", 2), 2);
  w->out->writeBytes("out", 3);
  w->out->flush();
  // Both conditions are awaited together, since the test does not rely on which of the two events
  // comes first.
  ASSERT_TRUE(runUntil(mgr, [&] { return h.got == "in" && h.writable > 0; }));
  EXPECT_EQ(h.seen, w);
  std::string peer;
  ASSERT_TRUE(runUntil(mgr, [&] {
    iotest::readAvailable(fds[1], peer);
    return peer == "out";
  }));

  w->shutdown(true, true);
  ASSERT_TRUE(runUntil(mgr, [&] { return wrapperDeleted == 1 && innerDeleted == 1; }));
  EXPECT_EQ(h.shutdown, 1);
  EXPECT_EQ(h.seen, w);
}

TEST_F(IoWrapperTest, ShutdownWithoutTellingTakesBothSilently) {
  Handler h;
  auto* w = new CountedWrapper(inner, &h, &wrapperDeleted);
  w->shutdown(false, false);
  ASSERT_TRUE(runUntil(mgr, [&] { return wrapperDeleted == 1 && innerDeleted == 1; }));
  EXPECT_EQ(h.shutdown, 0);
}

TEST_F(IoWrapperTest, WrapperWithoutHandlerDoesNotHearTheInnerEnd) {
  auto* w = new CountedWrapper(inner, nullptr, &wrapperDeleted);
  // With a null handler the wrapper's constructor does not register with the inner transport, so
  // innerOwner gets ioShutdown and the wrapper stays alive.
  Handler innerOwner;
  inner->setHandler(&innerOwner, true);
  inner->shutdown(false, true);
  ASSERT_TRUE(runUntil(mgr, [&] { return innerDeleted == 1; }));
  EXPECT_EQ(wrapperDeleted, 0);
  EXPECT_EQ(innerOwner.shutdown, 1);
  // The inner transport is already deleted here. ~IoWrapper itself touches only the wrapper's own
  // flags, and without an ioShutdown nothing else frees w.
  delete w;
}

TEST_F(IoWrapperTest, NamedIoAnswersItsTextsAndFallsBackToTheInner) {
  auto* n = new io::NamedIo(inner, "target::5900", "203.0.113.9", nullptr, nullptr);
  EXPECT_STREQ(n->peerEndpoint(), "target::5900");
  EXPECT_STREQ(n->peerAddress(), "203.0.113.9");
  EXPECT_STREQ(n->displayName(), inner->displayName());
  EXPECT_STREQ(n->resolvedPeerEndpoint(), "target::5900");
  EXPECT_STREQ(n->myEndpoint(), inner->myEndpoint());
  n->shutdown(false, false);
  // Only the inner deletion can be awaited, as NamedIo has no counter.
  ASSERT_TRUE(runUntil(mgr, [&] { return innerDeleted == 1; }));
}

// ---- Datagram wrappers ----

struct FakeDgram : io::Dgram {
  void send(int, const rdr::Bytes*) override {}
  std::optional<rdr::Bytes> receive() override { return std::nullopt; }
  void setHandler(io::DgramHandler*) override {}
  const char* displayName() override { return "peer::1 (UDP)"; }
  const char* peerEndpoint() override { return "peer::1"; }
  const char* peerAddress() override { return "192.0.2.7"; }
  const char* myEndpoint() override { return "me::2"; }
  int mtu() override { return 1400; }
  void* attachment() override { return att; }
  void setAttachment(void* a) override { att = a; }
  void* att = nullptr;
};

struct HeaderDgram : io::DgramWrapper {
  explicit HeaderDgram(io::Dgram* inner) : io::DgramWrapper(inner) {}
  void send(int, const rdr::Bytes*) override {}
  std::optional<rdr::Bytes> receive() override { return std::nullopt; }
  void setHandler(io::DgramHandler*) override {}
};

TEST(DgramWrapperTest, ForwardsNamesAndAttachmentButNotSizes) {
  FakeDgram inner;
  HeaderDgram w(&inner);
  EXPECT_STREQ(w.displayName(), "peer::1 (UDP)");
  EXPECT_STREQ(w.peerEndpoint(), "peer::1");
  EXPECT_STREQ(w.resolvedPeerEndpoint(), "peer::1 (UDP)");
  EXPECT_STREQ(w.peerAddress(), "192.0.2.7");
  EXPECT_STREQ(w.myEndpoint(), "me::2");
  int x;
  w.setAttachment(&x);
  EXPECT_EQ(inner.att, &x);
  EXPECT_EQ(w.attachment(), &x);
  // The inner datagram answers 1400, so the 0 shows that the call is not forwarded.
  EXPECT_EQ(w.mtu(), 0);
  EXPECT_EQ(w.maxRecvSize(), 0);
  EXPECT_EQ(w.maxRate(), -1);
}

TEST(DgramDeathTest, BaseDefaultsOfUnsupportedOperationsAreFatal) {
  // The threadsafe style runs the test binary anew for the dying child instead of carrying on from
  // a plain fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Bare : io::Dgram {
    void send(int, const rdr::Bytes*) override {}
    std::optional<rdr::Bytes> receive() override { return std::nullopt; }
    void setHandler(io::DgramHandler*) override {}
    const char* displayName() override { return "bare"; }
    const char* myEndpoint() override { return ""; }
  } bare;
  EXPECT_STREQ(bare.peerAddress(), "bare");
  EXPECT_DEATH(bare.raiseMaxRecvSize(10), "Assertion 'false' failed.*unimplemented");
  EXPECT_DEATH(bare.setAttachment(nullptr), "unimplemented");
}

}  // namespace
