/*
 * Checks the named-message channel against a real socket pair. In most tests the channel owns one
 * end, and the test plays the peer by writing encoded bytes to the other or by closing it.
 * runUntil turns the event loop until a condition holds, so nothing is delivered unless the test
 * pumps the manager; the blocking test calls readMessage instead. Small readers with different
 * habits (taking all, stepping, stopping early, quitting) record what they were given. The last
 * tests put a second channel on another thread and in a forked child.
 */
#include "kqcore/base/io/MsgIpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/Thread.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace {

using iotest::CountedFdIo;
using iotest::runUntil;

struct Msg {
  std::string name;
  std::string body;
  bool operator==(const Msg& o) const { return name == o.name && body == o.body; }
};

// The bytes of one message as the channel writes it.
std::string encode(const std::string& name, const std::string& body) {
  // Uses the same framing class as the channel, so these tests pin down the order of name and
  // body, not the frame format itself.
  rdr::MemOutStream mem;
  rdr::OutStreamV4 v4(&mem);
  v4.startMsg();
  v4.writeString8(name.c_str());
  v4.writeBytes(body.data(), int(body.size()));
  v4.endMsg(true);
  return std::string(reinterpret_cast<const char*>(mem.data()), size_t(mem.length()));
}

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, hence the loop. A failed ASSERT here returns from
    // this helper only; the calling test goes on.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
}

// Reads whole bodies of any length, committing each chunk, so that it also
// resumes where it stopped when data runs out.
struct CollectReader : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    calls++;
    // Set only on the first call for a message, so that a resumed call keeps the body gathered so
    // far.
    if (!inProgress) current = {name, ""};
    inProgress = true;
    while (!in.atEnd()) {
      // With nothing buffered this asks for at least one byte, and the call is left by an
      // exception when none has arrived. An empty body never gets here, because atEnd is true at
      // once.
      if (in.nUnread() == 0) in.check(true, 1);
      rdr::Bytes b = in.takeBytes(in.nUnread());
      current.body.append(reinterpret_cast<const char*>(b.data), size_t(b.length));
      // Without this, running out of data would rewind to just after the name, and the bytes
      // already appended would be appended a second time.
      in.setCheckpoint();
    }
    msgs.push_back(current);
    inProgress = false;
    return true;
  }
  void ipcStateChanged(io::MsgIpc*) override { stateChanges++; }
  std::vector<Msg> msgs;
  Msg current;
  bool inProgress = false;
  int calls = 0;
  int stateChanges = 0;
};

struct MsgIpcOwner : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override { closed++; }
  bool isMsgAllowed(io::MsgIpc*, const char* name, bool outgoing) override {
    // Refuses the forbidden name in one direction only: with forbidOutgoing true it can still be
    // received, with false it can still be sent.
    return forbidden != name || outgoing != forbidOutgoing;
  }
  void ipcError(io::MsgIpc*, const plat::Exception& e) override {
    errors++;
    lastError = e.str();
  }
  int closed = 0, errors = 0;
  std::string forbidden;
  bool forbidOutgoing = false;
  std::string lastError;
};

class MsgIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iotest::socketPair(fds);
    io = new CountedFdIo(fds[0], &deleted);
  }
  void TearDown() override {
    // Tests that close this end or give it away set it to -1, so that it is not closed twice.
    if (fds[1] >= 0) close(fds[1]);
  }
  int fds[2] = {-1, -1};
  int deleted = 0;
  CountedFdIo* io = nullptr;
  MsgIpcOwner owner;
  // Last, so that it goes first and finishes the transports' shutdowns.
  io::FdSelectManager mgr;
};

TEST_F(MsgIpcTest, ReassemblesEveryMessageFedOneByteAtATime) {
  // Declared before the channel, so that it outlives it: ~MsgIpc calls ipcDestroyed on its
  // readers, and this one has no ipc set that would make it unregister itself.
  CollectReader r;
  io::MsgIpc ipc(&owner, "test");
  // 255 is the longest name that a U8 length can describe.
  std::string longName(255, 'n');
  std::string big;
  // i * 7 alone would repeat every 256 bytes; i / 300 shifts the pattern, so that byte 0 is 0 but
  // byte 512 is 1, and a lost or doubled block shows.
  for (int i = 0; i < 40000; i++) big.push_back(char(i * 7 + i / 300));
  std::vector<Msg> sent = {
      {"a", ""}, {"hello", "world"}, {longName, std::string(100, 'b')}, {"big", big}, {"z", "1"}};
  for (auto& m : sent) ipc.addReader(m.name.c_str(), &r);
  ipc.ioAccept(io);
  std::string wire;
  for (auto& m : sent) wire += encode(m.name, m.body);
  for (char c : wire) {
    // A loop pass after every single byte interrupts the frame header, the name and the body at
    // each possible place.
    ASSERT_EQ(::write(fds[1], &c, 1), 1);
    mgr.processEvents(0);
  }
  ASSERT_TRUE(runUntil(mgr, [&] { return r.msgs.size() == sent.size(); }));
  EXPECT_EQ(r.msgs, sent);
  EXPECT_EQ(owner.errors, 0);
}

// A reader that takes one U32 per call and asks to be called again.
struct StepReader : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    // Recorded before the read, so that a call made without enough data would leave a surplus name
    // for the test to see.
    names.push_back(name);
    values.push_back(in.readU32());
    return values.size() == 3;
  }
  std::vector<std::string> names;
  std::vector<uint32_t> values;
};

TEST_F(MsgIpcTest, ReaderThatReturnsFalseResumesAfterWhatItConsumed) {
  StepReader r;
  io::MsgIpc ipc(&owner, "test");
  ipc.addReader("steps", &r);
  ipc.ioAccept(io);
  std::string body;
  // The explicit length 3 is needed because the literal consists of null bytes; each number
  // becomes a big-endian U32, such as 00 00 00 02.
  for (uint8_t v : {1, 2, 3}) body += std::string("\0\0\0", 3) + char(v);
  std::string wire = encode("steps", body);
  // The body is three U32s, 12 bytes at the end of the wire data, so head is where it starts and
  // head + 4 ends the first number.
  size_t head = wire.size() - 12;
  writeAll(fds[1], wire.substr(0, head + 4));
  ASSERT_TRUE(runUntil(mgr, [&] { return r.values.size() == 1; }));
  mgr.processEvents(0);
  EXPECT_EQ(r.values.size(), 1u) << "not called again without new data";
  writeAll(fds[1], wire.substr(head + 4, 4));
  ASSERT_TRUE(runUntil(mgr, [&] { return r.values.size() == 2; }));
  writeAll(fds[1], wire.substr(head + 8));
  ASSERT_TRUE(runUntil(mgr, [&] { return r.values.size() == 3; }));
  EXPECT_EQ(r.values, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(r.names, (std::vector<std::string>{"steps", "steps", "steps"}));
}

// Takes one U32 and is done, leaving the rest of the body to be skipped.
struct FirstWordReader : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    values.push_back(in.readU32());
    return true;
  }
  std::vector<uint32_t> values;
};

TEST_F(MsgIpcTest, RestOfABodyStillInTransitIsSkippedOnceItArrives) {
  FirstWordReader w;
  CollectReader r;
  io::MsgIpc ipc(&owner, "test");
  ipc.addReader("word", &w);
  ipc.addReader("after", &r);
  ipc.ioAccept(io);
  // The body has 4 + 20 = 24 bytes. Cutting 18 off the end sends the word and two filler bytes
  // first, so the reader is done while the skip still lacks data.
  std::string wire = encode("word", std::string("\0\0\1\2", 4) + std::string(20, 'j'));
  size_t cut = wire.size() - 18;
  wire += encode("after", "ok");
  writeAll(fds[1], wire.substr(0, cut));
  ASSERT_TRUE(runUntil(mgr, [&] { return w.values.size() == 1; }));
  // Lets the skip run with the rest missing; when it resumes it must not call the reader again, or
  // values would get a second entry.
  mgr.processEvents(0);
  writeAll(fds[1], wire.substr(cut));
  ASSERT_TRUE(runUntil(mgr, [&] { return r.msgs.size() == 1; }));
  EXPECT_EQ(w.values, (std::vector<uint32_t>{0x102}));
  EXPECT_EQ(r.msgs[0], (Msg{"after", "ok"}));
  EXPECT_EQ(owner.errors, 0);
}

TEST_F(MsgIpcTest, NamesAreReadAsRepairedUtf8) {
  CollectReader r;
  io::MsgIpc ipc(&owner, "test");
  // Sent name, then the name it is dispatched under.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"n\xff", "n\xef\xbf\xbd"},
      {"ab\xe2\x82", "ab\xef\xbf\xbd"}};
  std::string wire;
  std::vector<Msg> expected;
  for (auto& [sent, seen] : cases) {
    // Registered under the repaired spelling, since that is what the look-up uses. The stray \xff
    // becomes U+FFFD (ef bf bd), and the cut-off sequence \xe2\x82 becomes a single U+FFFD as
    // well.
    ipc.addReader(seen.c_str(), &r);
    wire += encode(sent, "body of " + seen);
    expected.push_back({seen, "body of " + seen});
  }
  ipc.ioAccept(io);
  writeAll(fds[1], wire);
  ASSERT_TRUE(runUntil(mgr, [&] { return r.msgs.size() == cases.size(); }));
  EXPECT_EQ(r.msgs, expected);
  // The name stays readable after its message has been handled.
  EXPECT_STREQ(ipc.getLastName(), "ab\xef\xbf\xbd");
}

struct UnhandledCase {
  const char* name;
  bool closes;
};

class MsgIpcUnhandledTest : public MsgIpcTest,
                            public ::testing::WithParamInterface<UnhandledCase> {};

TEST_P(MsgIpcUnhandledTest, UnhandledNameIsSkippedOrClosesOnGarbage) {
  iotest::ScopedLog log("Ipc:iotest:100");
  CollectReader r;
  io::MsgIpc ipc(&owner, "test");
  ipc.addReader("known", &r);
  ipc.ioAccept(io);
  // The known message travels right behind the unhandled one: it has to arrive when the body was
  // skipped and must not when the channel closed.
  writeAll(fds[1], encode(GetParam().name, "some body") + encode("known", "next"));
  if (GetParam().closes) {
    ASSERT_TRUE(runUntil(mgr, [&] { return owner.closed == 1; }));
    EXPECT_FALSE(ipc.isConnected());
    EXPECT_TRUE(r.msgs.empty());
    // The transport outlives the close and goes in a later pass of the manager.
    ASSERT_TRUE(runUntil(mgr, [&] { return deleted == 1; }));
  } else {
    ASSERT_TRUE(runUntil(mgr, [&] { return r.msgs.size() == 1; }));
    EXPECT_EQ(r.msgs[0], (Msg{"known", "next"}));
    EXPECT_TRUE(ipc.isConnected());
  }
  // Logged in both outcomes, since the message is written before the decision to close.
  EXPECT_EQ(iotest::CaptureDest::instance().count("Ipc", "test: Bad msg name '"), 1);
}

// The names lie around the limit of 0x40: "A" is 0x41 and stays, "@" is 0x40 and closes. The first
// byte of \xc3\xa9 is negative as a signed byte, and an empty name yields its null terminator.
INSTANTIATE_TEST_SUITE_P(Names, MsgIpcUnhandledTest,
                         ::testing::Values(UnhandledCase{"nobody", false},
                                           UnhandledCase{"A", false}, UnhandledCase{"1digit", true},
                                           UnhandledCase{"@at", true},
                                           UnhandledCase{"\xc3\xa9t\xc3\xa9", true},
                                           UnhandledCase{"", true}));

TEST_F(MsgIpcTest, ReaderOfTwoNamesHearsEachStateChangeOnce) {
  CollectReader r;
  io::MsgIpc ipc(&owner, "test");
  ipc.addReader("one", &r);
  ipc.addReader("two", &r);
  ipc.ioAccept(io);
  EXPECT_EQ(r.stateChanges, 1);
  ipc.close(false);
  EXPECT_EQ(r.stateChanges, 2);
  EXPECT_EQ(owner.closed, 0) << "close(false) does not tell the owner";
}

// Removes itself half way through its message.
struct QuitterReader : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc* ipc) override {
    calls++;
    in.readU32();
    // Four of the twelve bytes are read by now. Removing the entry moves the channel to skipping,
    // so the other eight are dropped although no further input follows.
    ipc->removeReader(this);
    return false;
  }
  int calls = 0;
};

TEST_F(MsgIpcTest, RemovedReaderLeavesTheRestOfItsMessageSkipped) {
  QuitterReader q;
  CollectReader r;
  io::MsgIpc ipc(&owner, "test");
  ipc.addReader("quit", &q);
  ipc.addReader("after", &r);
  ipc.ioAccept(io);
  writeAll(fds[1], encode("quit", std::string(12, 'q')) + encode("after", "ok"));
  ASSERT_TRUE(runUntil(mgr, [&] { return r.msgs.size() == 1; }));
  EXPECT_EQ(q.calls, 1);
  EXPECT_EQ(r.msgs[0], (Msg{"after", "ok"}));
  EXPECT_EQ(owner.errors, 0);
}

TEST_F(MsgIpcTest, WritesWithoutTransportAreDiscardedAndLogged) {
  iotest::ScopedLog log("Ipc:iotest:100");
  io::MsgIpc ipc(&owner, "quiet", false, true);
  rdr::FramedOutStream& out = ipc.writeMsg("lost");
  out.writeU32(42);
  // Ends the frame even though its bytes go nowhere, so that the next writeMsg starts a fresh one.
  out.endMsg(true);
  EXPECT_EQ(iotest::CaptureDest::instance().count("Ipc", "quiet: Discarding message 'lost'"), 1);
  // Once connected the same channel delivers.
  ipc.ioAccept(io);
  ipc.writeMsg("kept").endMsg(true);
  std::string got;
  ASSERT_TRUE(runUntil(mgr, [&] {
    iotest::readAvailable(fds[1], got);
    return got.size() >= encode("kept", "").size();
  }));
  // Equality also shows that nothing of the discarded message was kept and sent later.
  EXPECT_EQ(got, encode("kept", ""));
}

TEST_F(MsgIpcTest, OwnerCanForbidMessagesBothWays) {
  iotest::ScopedLog log("Ipc:iotest:100");
  CollectReader r;
  io::MsgIpc ipc(&owner, "test");
  ipc.addReader("locked", &r);
  ipc.addReader("open", &r);
  ipc.ioAccept(io);
  owner.forbidden = "locked";
  owner.forbidOutgoing = true;
  EXPECT_THROW(
      {
        try {
          ipc.writeMsg("locked");
        } catch (plat::Exception& e) {
          EXPECT_STREQ(e.str(), "MsgIpc::writeMsg: Message not currently allowed");
          // Thrown on after its text has been checked, so that EXPECT_THROW still sees it.
          throw;
        }
      },
      plat::Exception);
  owner.forbidOutgoing = false;
  // The refused message's body has to be skipped for "open" to be found behind it.
  writeAll(fds[1], encode("locked", "x") + encode("open", "y"));
  ASSERT_TRUE(runUntil(mgr, [&] { return r.msgs.size() == 1; }));
  EXPECT_EQ(r.msgs[0].name, "open");
  // One line comes from the refused writeMsg, the other from the refused incoming message.
  EXPECT_EQ(iotest::CaptureDest::instance().count("Ipc", "Message 'locked' not currently allowed"),
            2);
}

TEST_F(MsgIpcTest, ClosingWithUnsentOutputDoesNotWaitForThePeer) {
  io::MsgIpc ipc(&owner, "test");
  ipc.ioAccept(io);
  std::string chunk(60000, 'p');
  // Writes until the socket takes no more and output stays buffered; 64 rounds of 60000 bytes,
  // 3.84 million in all, bound the attempt.
  for (int i = 0; i < 64 && io->out->bytesBuffered() == 0; i++) {
    rdr::FramedOutStream& out = ipc.writeMsg("fill");
    out.writeBytes(chunk.data(), int(chunk.size()));
    out.endMsg(true);
  }
  ASSERT_GT(io->out->bytesBuffered(), 0);
  ipc.close(true);
  EXPECT_EQ(owner.closed, 1);
  // Still lazy: nothing waited for the peer to take the output.
  EXPECT_TRUE(io->fdOutStream()->isLazy());
  // close returned with the transport still alive; its shutdown is finished by the passes below.
  EXPECT_EQ(deleted, 0);
  ASSERT_TRUE(runUntil(mgr, [&] { return deleted == 1; }));
}

// The agent's and the helpers' channels run on the server's loop: a peer
// that stops reading ends its channel, it never makes a writer wait.
TEST_F(MsgIpcTest, PeerThatStopsReadingEndsTheChannelWithoutAWait) {
  // The fixture's transport is not used here; the count is reset so that the wait below is for the
  // new one.
  io->shutdown(false, false);
  int pair[2];
  iotest::socketPair(pair);
  deleted = 0;
  auto* small = new CountedFdIo(pair[0], &deleted, 65536);
  // Were a write to wait, it would give up after this with TimedOut.
  small->setTimeout(500);
  io::MsgIpc ipc(&owner, "test");
  ipc.ioAccept(small);
  std::string chunk(30000, 'p');
  std::string failure;
  // The bound of 1000 rounds keeps the test finite: if no write fails, failure stays empty and the
  // comparison below reports it.
  for (int i = 0; i < 1000 && failure.empty(); i++) {
    try {
      rdr::FramedOutStream& out = ipc.writeMsg("fill");
      out.writeBytes(chunk.data(), int(chunk.size()));
      out.endMsg(true);
    } catch (plat::Exception& e) {
      failure = e.type();
    }
  }
  // The type tells a refusal because of full buffers from a write that waited and ran into its
  // timeout.
  EXPECT_EQ(failure, "OutStreamFull");
  ASSERT_TRUE(runUntil(mgr, [&] { return owner.closed == 1 && deleted == 1; }));
  EXPECT_FALSE(ipc.isConnected());
  close(pair[1]);
}

// A channel set not to throw write errors (the user interface's) must not
// throw when its peer has gone: the end arrives as ipcClosed instead.
TEST_F(MsgIpcTest, AChannelThatIgnoresWriteErrorsLearnsOfAGonePeerFromItsEnd) {
  io::MsgIpc ipc(&owner, "test");
  ipc.ioAccept(io);
  ipc.getOutStream().setThrowErrors(false);
  // The peer goes before the write, so the flush below meets a closed socket.
  close(fds[1]);
  fds[1] = -1;
  rdr::FramedOutStream& out = ipc.writeMsg("late");
  out.writeU32(1);
  EXPECT_NO_THROW(out.endMsg(true));
  ASSERT_TRUE(runUntil(mgr, [&] { return owner.closed == 1; }));
  EXPECT_FALSE(ipc.isConnected());
}

TEST_F(MsgIpcTest, PeerReportingBadMsgFailsASynchronousRead) {
  io::MsgIpc ipc(&owner, "sync", true);
  ipc.ioAccept(io);
  // A blocking read without an answer then fails instead of hanging the test.
  io->setTimeout(iotest::kDeadlineMs);
  struct Case {
    const char* expected;
    const char* text;
  } cases[] = {
      {"answer", "MsgIpc: expected message answer, peer reports bad msg name 'question'"},
      {nullptr, "MsgIpc: expected message <null>, peer reports bad msg name 'question'"},
  };
  // The second case works only because the failed read before it skipped its message and put the
  // state back to the start.
  for (auto& c : cases) {
    rdr::MemOutStream body;
    body.writeString8("question");
    writeAll(fds[1], encode("badMsg", std::string(reinterpret_cast<const char*>(body.data()),
                                                  size_t(body.length()))));
    try {
      ipc.readMessage(c.expected);
      // Reached only when readMessage returned normally.
      ADD_FAILURE() << "no exception";
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.text);
    }
  }
  // The channel is usable again: a wrong name is refused, a right one read.
  CollectReader r;
  // Unlike in the other tests the reader is declared after the channel and dies first; ipc lets
  // ~Reader unregister it, or ~MsgIpc would call a dead reader.
  r.ipc = &ipc;
  ipc.addReader("answer", &r);
  writeAll(fds[1], encode("other", "") + encode("answer", "42"));
  // The refused "other" is consumed all the same, which is why "answer" comes next.
  EXPECT_THROW(ipc.readMessage("answer"), plat::Exception);
  ipc.readMessage("answer");
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.msgs[0], (Msg{"answer", "42"}));
  close(fds[1]);
  fds[1] = -1;
  // Returns normally at the end of the connection; any other failure would escape and fail the
  // test.
  ipc.readUntilEnd();
}

// ---- Between threads and processes ----

// Answers every "ping" with a "pong" carrying the same number, until closed.
struct Echo : io::MsgIpc::Reader, io::MsgIpc::Callback {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc* ipc) override {
    uint32_t v = in.readU32();
    rdr::FramedOutStream& out = ipc->writeMsg("pong");
    out.writeU32(v);
    out.endMsg(true);
    return true;
  }
  void ipcClosed(io::MsgIpc*) override { done = true; }
  bool done = false;
};

// Serves one end until the peer closes; returns the number of errors.
int serveEcho(int fd) {
  // This side has a loop of its own, since a channel belongs to one event-loop thread. The order
  // of declaration lets the channel go first, then the reader, then the manager.
  io::FdSelectManager mgr;
  Echo echo;
  io::MsgIpc ipc(&echo, "echo");
  ipc.addReader("ping", &echo);
  ipc.ioAccept(new io::FdIo(fd, true, false));
  runUntil(mgr, [&] { return echo.done; });
  // runUntil can also give up before the peer has closed; done tells the two apart, and 1 reports
  // the failure to the thread or parent process.
  return echo.done ? 0 : 1;
}

struct Pongs : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    values.push_back(in.readU32());
    return true;
  }
  std::vector<uint32_t> values;
};

void pingPong(io::FdSelectManager& mgr, io::MsgIpc& ipc, Pongs& pongs, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    rdr::FramedOutStream& out = ipc.writeMsg("ping");
    out.writeU32(i * 3);
    // Only each tenth ping is flushed, so several reach the peer together and are handled in one
    // go. The test for the last one keeps a count such as 25 from leaving pings unsent.
    out.endMsg(i % 10 == 9 || i + 1 == count);
  }
  ASSERT_TRUE(runUntil(mgr, [&] { return pongs.values.size() == count; }));
  for (uint32_t i = 0; i < count; i++) ASSERT_EQ(pongs.values[i], i * 3);
}

struct EchoThread : plat::ThreadRunner {
  explicit EchoThread(int fd) : fd(fd) {}
  void run(plat::Thread*) override { errors = serveEcho(fd); }
  int fd;
  // Stays at -1 until serveEcho has returned, so a thread that never ran cannot pass for one
  // without errors.
  std::atomic<int> errors{-1};
};

TEST_F(MsgIpcTest, TwoThreadsExchangeMessages) {
  EchoThread runner(fds[1]);
  // The echo thread's channel owns this end from here on.
  fds[1] = -1;
  plat::Thread thread("echo", &runner);
  thread.start();
  {
    Pongs pongs;
    io::MsgIpc ipc(&owner, "main");
    ipc.addReader("pong", &pongs);
    ipc.ioAccept(io);
    pingPong(mgr, ipc, pongs, 500);
  }
  // The closed transport goes at the next pass; the thread then sees the end.
  ASSERT_TRUE(runUntil(mgr, [&] { return deleted == 1; }));
  thread.join();
  EXPECT_EQ(runner.errors, 0);
}

TEST(MsgIpcProcessTest, ParentAndForkedChildExchangeMessages) {
  int fd = -1;
  pid_t pid = iotest::forkWithSocket(&fd, serveEcho);
  ASSERT_GE(pid, 0);
  {
    // The manager lives inside this block too: leaving it closes the parent's end, which the child
    // needs to see before it can exit and be reaped below.
    io::FdSelectManager mgr;
    MsgIpcOwner owner;
    Pongs pongs;
    io::MsgIpc ipc(&owner, "parent");
    ipc.addReader("pong", &pongs);
    ipc.ioAccept(new io::FdIo(fd, true, false));
    pingPong(mgr, ipc, pongs, 300);
  }
  EXPECT_EQ(iotest::reapChild(pid), 0);
}

}  // namespace
