/*
 * Drives io::FdIo over socket pairs with a select loop and checks delivery, shutdown, blocked
 * output, write errors, loss of the loop and state transfer. One end goes to a CountedFdIo, the
 * other plays the peer with plain reads and writes. RecordingHandler counts the callbacks and acts
 * as its switches say, while the `deleted` counter shows when the transport has destroyed itself.
 * A registered transport is deleted from the loop, so tests run passes before they check for it.
 */
#include "kqcore/base/io/FdIo.h"

#include <gtest/gtest.h>

#include <memory>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace {

using iotest::CountedFdIo;
using iotest::runUntil;

// Records every call; optionally throws from ioReadable.
struct RecordingHandler : io::IoHandler {
  void ioReadable(io::Io* io) override {
    readable++;
    // Pulls what has arrived into the stream; four bytes are never there.
    if (throwBlock) io->in->readU32();
    if (throwError) throw plat::Exception("handler failed");
    // The loop has no exit of its own: readU8() throws when the input runs out. The checkpoint
    // after each byte keeps bytes already in `got` from being read again.
    if (consume) {
      while (true) {
        got.push_back(char(io->in->readU8()));
        io->in->setCheckpoint();
      }
    }
  }
  void ioWritable(io::Io*) override { writable++; }
  void ioShutdown(io::Io* io) override {
    shutdown++;
    // Taken before the optional write below, so it shows only what the shutdown itself left
    // unsent.
    unsentAtShutdown = io->out->bytesBuffered();
    if (writeOnShutdown) {
      // A last word to a peer that does not read: it blocks again.
      std::string last(65536, 'q');
      io->out->writeBytes(last.data(), int(last.size()));
      io->out->flush();
    }
    if (detachOnShutdown) {
      io->setHandler(nullptr, true);
      // Looks at the stream after the handler has gone; in state 2 setHandler() returns before it
      // would turn off lazy mode.
      lazyAfterDetach = static_cast<io::FdIo*>(io)->fdOutStream()->isLazy();
    }
  }
  int readable = 0, writable = 0, shutdown = 0;
  int unsentAtShutdown = -1;
  bool detachOnShutdown = false, lazyAfterDetach = false, writeOnShutdown = false;
  bool throwBlock = false, throwError = false, consume = false;
  std::string got;
};

// fds[0] goes to the transport, which closes it; fds[1] is the peer's end, closed by TearDown()
// unless a test has set it to -1.
class FdIoTest : public ::testing::Test {
 protected:
  void SetUp() override { iotest::socketPair(fds); }
  void TearDown() override {
    if (fds[1] >= 0) close(fds[1]);
  }
  int fds[2] = {-1, -1};
  int deleted = 0;
};

TEST_F(FdIoTest, NewHandlerHearsWritableAndBufferedInputAtTheNextPass) {
  io::FdSelectManager mgr;
  auto* t = new CountedFdIo(fds[0], &deleted);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  // Blocking use without a handler pulls all three bytes into the buffer.
  EXPECT_EQ(t->in->readU8(), 'a');
  RecordingHandler h;
  h.consume = true;
  t->setHandler(&h, true);
  EXPECT_EQ(h.writable, 0) << "never inside setHandler";
  // One pass without waiting must deliver both marks set by setHandler(): writable, and readable
  // for the two bytes left in the stream.
  mgr.processEvents(0);
  EXPECT_EQ(h.writable, 1);
  EXPECT_EQ(h.readable, 1) << "buffered input needs no new data on the descriptor";
  EXPECT_EQ(h.got, "bc");
  t->shutdown(false, false);
  ASSERT_TRUE(runUntil(mgr, [&] { return deleted == 1; }));
  EXPECT_EQ(h.shutdown, 0);
}

TEST_F(FdIoTest, ShutdownWithoutHandlerEverSetDeletesAtOnce) {
  io::FdSelectManager mgr;
  auto* t = new CountedFdIo(fds[0], &deleted);
  // No handler was set, so the transport never took up the manager and deletes itself inside the
  // call, even with flush.
  t->shutdown(true, false);
  EXPECT_EQ(deleted, 1);
  char c;
  EXPECT_EQ(read(fds[1], &c, 1), 0) << "descriptor closed";
}

TEST_F(FdIoTest, ShutdownWithoutTellingIsSilentAndDeletesNextPass) {
  io::FdSelectManager mgr;
  auto* t = new CountedFdIo(fds[0], &deleted);
  RecordingHandler h;
  t->setHandler(&h, true);
  mgr.processEvents(0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  t->shutdown(false, false);
  EXPECT_EQ(deleted, 0);
  mgr.processEvents(0);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(h.readable, 0);
  EXPECT_EQ(h.shutdown, 0);
}

TEST_F(FdIoTest, LargeUnsentOutputDrainsToSlowReaderBeforeOneShutdownNotice) {
  // Small socket buffers keep the 102400 bytes below from fitting at once.
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  io::FdSelectManager mgr;
  auto* t = new CountedFdIo(fds[0], &deleted);
  RecordingHandler h;
  t->setHandler(&h, true);
  std::string sent;
  // A 23-letter pattern does not line up with power-of-two blocks, so a lost or repeated block
  // shows up in the comparison.
  for (int i = 0; i < 100 * 1024; i++) sent.push_back(char('a' + i % 23));
  t->out->writeBytes(sent.data(), int(sent.size()));
  t->out->flush();
  ASSERT_GT(t->out->bytesBuffered(), 0) << "the peer must not have taken it all yet";
  t->shutdown(true, true);
  std::string received;
  bool open = true;
  // The transport may be deleted while its last bytes still sit in the socket, so the wait also
  // needs the reader to see the end.
  ASSERT_TRUE(runUntil(
      mgr,
      [&] {
        // The slow reader: at most 2000 bytes per pass.
        if (open) open = iotest::readAvailable(fds[1], received, 2000);
        return deleted == 1 && !open;
      },
      iotest::kDeadlineMs, 5));
  EXPECT_EQ(h.shutdown, 1);
  EXPECT_EQ(h.unsentAtShutdown, 0);
  EXPECT_EQ(received, sent);
}

TEST_F(FdIoTest, BlockedReaderIsCalledAgainAndAFailingOneEndsTheConnection) {
  iotest::ScopedLog log("FdIo:iotest:100");
  io::FdSelectManager mgr;
  auto* t = new CountedFdIo(fds[0], &deleted);
  RecordingHandler h;
  h.throwBlock = true;
  t->setHandler(&h, true);
  ASSERT_EQ(write(fds[1], "1", 1), 1);
  ASSERT_TRUE(runUntil(mgr, [&] { return h.readable == 1; }));
  // The first byte now sits in the stream, not in the descriptor, so the loop has nothing to
  // report.
  mgr.processEvents(0);
  EXPECT_EQ(h.readable, 1) << "nothing new arrived";
  ASSERT_EQ(write(fds[1], "2", 1), 1);
  ASSERT_TRUE(runUntil(mgr, [&] { return h.readable == 2; }));
  EXPECT_EQ(deleted, 0);

  h.throwBlock = false;
  h.throwError = true;
  ASSERT_EQ(write(fds[1], "3", 1), 1);
  ASSERT_TRUE(runUntil(mgr, [&] { return deleted == 1; }));
  EXPECT_EQ(h.shutdown, 1);
  EXPECT_EQ(iotest::CaptureDest::instance().count("FdIo", "Read error: handler failed"), 1);
}

TEST_F(FdIoTest, OutputBlockedPastLazyFlushTimeoutEndsTheConnection) {
  iotest::ScopedLog log("FdIo:iotest:100");
  plat::IntParameter& timeout = io::FdIo::lazyFlushTimeout();
  // Zero seconds becomes a 0 ms flush timer, due as soon as the loop runs.
  timeout.setParam(0, plat::kPriorityPreference);
  io::FdSelectManager mgr;
  auto* t = new CountedFdIo(fds[0], &deleted);
  RecordingHandler h;
  // The handler must really read: the timer only flags the input stream, and the read is what
  // throws and ends the connection.
  h.consume = true;
  h.detachOnShutdown = true;
  t->setHandler(&h, true);
  mgr.processEvents(0);
  // The peer never reads: fill the socket until the output blocks.
  std::string chunk(65536, 'z');
  // Writes at most 64 x 65536 bytes, 4 MiB, and stops at the first leftover.
  for (int i = 0; i < 64 && t->out->bytesBuffered() == 0; i++) {
    t->out->writeBytes(chunk.data(), int(chunk.size()));
    t->out->flush();
  }
  ASSERT_GT(t->out->bytesBuffered(), 0);
  ASSERT_TRUE(runUntil(mgr, [&] { return deleted == 1; }));
  // The parameter is shared by the whole process, so later tests need its former value back.
  timeout.unsetParam(plat::kPriorityPreference, true);
  EXPECT_EQ(h.shutdown, 1);
  EXPECT_GT(h.unsentAtShutdown, 0);
  // Removing the handler of a dying transport must not turn it blocking and
  // wait for a peer that does not read.
  EXPECT_TRUE(h.lazyAfterDetach);
  EXPECT_EQ(iotest::CaptureDest::instance().count("FdIo", "Read error: Timed out"), 1);
}

// Fills the socket of a peer that never reads until the output blocks.
void fillUntilBlocked(io::FdIo* t) {
  std::string chunk(65536, 'z');
  for (int i = 0; i < 64 && t->out->bytesBuffered() == 0; i++) {
    t->out->writeBytes(chunk.data(), int(chunk.size()));
    t->out->flush();
  }
  // A fatal failure leaves only this helper; the calling test goes on.
  ASSERT_GT(t->out->bytesBuffered(), 0);
  EXPECT_TRUE(t->outputBlocked());
}

TEST_F(FdIoTest, FlushedShutdownToAPeerThatNeverReadsLeavesTheLoopSound) {
  close(fds[0]);
  for (bool writeOnShutdown : {false, true}) {
    SCOPED_TRACE(writeOnShutdown ? "handler writes at the end" : "quiet handler");
    int pair[2];
    iotest::socketPair(pair);
    plat::IntParameter& timeout = io::FdIo::lazyFlushTimeout();
    timeout.setParam(0, plat::kPriorityPreference);
    io::FdSelectManager mgr;
    deleted = 0;
    auto* t = new CountedFdIo(pair[0], &deleted);
    RecordingHandler h;
    // The second round writes during ioShutdown(); `finishing` must keep that blocked write from
    // renewing the interest.
    h.writeOnShutdown = writeOnShutdown;
    t->setHandler(&h, true);
    mgr.processEvents(0);
    fillUntilBlocked(t);
    // The flush blocks; the lazy-flush guard ends it.
    t->shutdown(true, true);
    ASSERT_TRUE(runUntil(mgr, [&] { return deleted == 1; }));
    timeout.unsetParam(plat::kPriorityPreference, true);
    EXPECT_EQ(h.shutdown, 1);
    // The descriptor is closed: a loop still watching it fails select().
    for (int i = 0; i < 3; i++) EXPECT_NO_THROW(mgr.processEvents(0));
    close(pair[1]);
  }
}

TEST_F(FdIoTest, WriteThatDoesNotFitEndsTheTransportWithoutWaiting) {
  iotest::ScopedLog log("FdIo:iotest:100");
  io::FdSelectManager mgr;
  auto* t = new CountedFdIo(fds[0], &deleted, 65536);
  // Were the write to wait, it would give up after this with TimedOut.
  t->setTimeout(500);
  RecordingHandler h;
  t->setHandler(&h, true);
  mgr.processEvents(0);
  fillUntilBlocked(t);
  std::string chunk(65536, 'y');
  // Some output is already buffered, so another 65536 bytes exceed the 65536 maximum. writeFull()
  // only starts the shutdown, so the object is still there when the writer catches the exception.
  EXPECT_THROW(t->out->writeBytes(chunk.data(), int(chunk.size())), rdr::OutStreamFull);
  ASSERT_TRUE(runUntil(mgr, [&] { return deleted == 1; }));
  EXPECT_EQ(h.shutdown, 1);
  EXPECT_EQ(iotest::CaptureDest::instance().count("FdIo", "Output full"), 1);
}

// A peer that said something and went: the write that finds it gone ends
// the transport, but what it said still reaches the handler first, also
// when it took over, and wrote, while the first handler was reading.
TEST_F(FdIoTest, WriteErrorDeliversWhatThePeerSentFirst) {
  iotest::ScopedLog log("FdIo:iotest:100");
  io::FdSelectManager mgr;
  auto* t = new CountedFdIo(fds[0], &deleted);
  ASSERT_EQ(write(fds[1], "abye", 4), 4);
  close(fds[1]);
  fds[1] = -1;
  RecordingHandler next;
  next.consume = true;
  struct HandOver : io::IoHandler {
    void ioReadable(io::Io* io) override {
      if (io->in->readU8() != 'a') return;
      io->in->setCheckpoint();
      // The bytes "bye" are still unread, so setHandler() marks the transport readable as well as
      // writable for `next`.
      io->setHandler(next, true);
      io->out->writeBytes("x", 1);
      // The first try may already fail; the byte stays for the loop's.
      try {
        io->out->flush();
      } catch (const plat::Exception&) {
      }
    }
    void ioWritable(io::Io*) override {}
    void ioShutdown(io::Io*) override {}
    RecordingHandler* next;
  } first;
  first.next = &next;
  t->setHandler(&first, true);
  // When the loop's flush of "x" fails, writable() first calls readable(), so `next` still gets
  // "bye"; the check for state 2 keeps the end to one notice.
  ASSERT_TRUE(runUntil(mgr, [&] { return deleted == 1; }));
  EXPECT_EQ(next.got, "bye");
  EXPECT_EQ(next.shutdown, 1);
}

TEST_F(FdIoTest, DestroyedLoopFinishesAShutdownButLeavesAnOpenTransport) {
  auto* closing = new CountedFdIo(fds[0], &deleted);
  int otherFds[2];
  iotest::socketPair(otherFds);
  int openDeleted = 0;
  auto* open = new CountedFdIo(otherFds[0], &openDeleted);
  RecordingHandler hClosing, hOpen;
  {
    io::FdSelectManager mgr;
    closing->setHandler(&hClosing, true);
    open->setHandler(&hOpen, true);
    // Only starts the timer; no pass follows, so the manager's destructor has to complete the
    // shutdown.
    closing->shutdown(false, true);
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(hClosing.shutdown, 1);
  EXPECT_EQ(openDeleted, 0);
  EXPECT_EQ(open->getHandler(), nullptr);
  EXPECT_EQ(hOpen.shutdown, 0);
  {
    // It may get a handler again on another loop.
    io::FdSelectManager mgr2;
    open->setHandler(&hOpen, true);
    ASSERT_EQ(write(otherFds[1], "k", 1), 1);
    ASSERT_TRUE(runUntil(mgr2, [&] { return hOpen.readable > 0; }));
    open->setHandler(nullptr, true);
  }
  delete open;
  EXPECT_EQ(openDeleted, 1);
  close(otherFds[1]);
}

TEST_F(FdIoTest, StateTransferCarriesFlagsAndUnreadInput) {
  io::FdSelectManager mgr;
  auto* a = new CountedFdIo(fds[0], &deleted);
  a->addFlag("incoming");
  a->addFlag("secureTransport");
  a->addFlag(std::string(300, 'f').c_str());
  ASSERT_EQ(write(fds[1], "hello", 5), 5);
  EXPECT_EQ(a->in->readU8(), 'h');
  rdr::MemOutStream state;
  a->writeState(state);
  // No handler was ever set, so `a` is deleted here; the state lives on in the memory stream.
  a->shutdown(false, false);

  int other[2];
  iotest::socketPair(other);
  int deleted2 = 0;
  auto* b = new CountedFdIo(other[0], &deleted2);
  // Already present when the state is read, so the transferred copy must not make a fourth flag.
  b->addFlag("incoming");
  rdr::MemInStream in(state.data(), state.length());
  b->readState(in);
  EXPECT_EQ(b->flags.size(), 3u);
  EXPECT_TRUE(b->hasFlag("incoming"));
  EXPECT_TRUE(b->hasFlag("secureTransport"));
  EXPECT_TRUE(b->hasFlag(std::string(255, 'f').c_str())) << "flags are cut to 255 bytes";
  char rest[4];
  const uint8_t* p = b->in->readBytes(rest, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "ello");
  b->shutdown(false, false);
  close(other[1]);
}

TEST(IoFlagsTest, ReadFlagsRepairsTextAndKeepsEachOnce) {
  // A count of 3, then length-prefixed flags: "a", the byte 0xff (never valid in UTF-8) with "b",
  // and "a" again. The repaired flag and a single "a" make two.
  const uint8_t wire[] = {3, 1, 'a', 2, 0xff, 'b', 1, 'a'};
  rdr::MemInStream in(wire, sizeof wire);
  int d = 0;
  // With fd -1 there are no streams. A transport on the stack must not be shut down, since that
  // would delete it.
  CountedFdIo t(-1, &d);
  t.readFlags(in);
  EXPECT_EQ(t.flags.size(), 2u);
  EXPECT_TRUE(t.hasFlag("a"));
  for (const plat::String& f : t.flags) EXPECT_TRUE(f.c_str()[0] != char(0xff)) << f.c_str();
}

}  // namespace
