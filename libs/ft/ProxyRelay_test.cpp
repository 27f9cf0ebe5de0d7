// The relay between viewers and the file-transfer window, over real
// loopback TCP connections (see ProxyRelayFixture_test.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/ft/FileProxyUnixFile.h"
#include "libs/ft/FileStream.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/MsgTestSupport_test.h"
#include "libs/ft/ProxyInStream.h"
#include "libs/ft/ProxyRelayFixture_test.h"

namespace ft {
namespace {

// A file whose reading fails after `goodBytes`.
struct FailingInStream : rdr::InStream {
  explicit FailingInStream(int goodBytes) : left(goodBytes) {
    // All three pointers start at the same place: the buffer is empty and the first read has to go
    // through overrun.
    ptr = end = checkpointPtr = buf;
    rewindable = false;
  }
  int pos() override { return 0; }
  bool overrun(int) override {
    if (left <= 0) throw plat::Exception("Source read failed");
    // With 20000 good bytes the first four calls give 4096 each, 16384 together, the fifth gives
    // the last 3616, and the sixth throws.
    int n = left < int(sizeof buf) ? left : int(sizeof buf);
    std::memset(buf, 'x', size_t(n));
    left -= n;
    ptr = checkpointPtr = buf;
    end = buf + n;
    return true;
  }
  uint8_t buf[4096];
  int left;
};

// The advertised size and the readable bytes are set apart: with `size` above `good` the failure
// falls in the middle of the transfer.
struct FailingFile : FileProxy {
  FailingFile(const char* n, int size, int good) : good(good) {
    name = plat::String(n);
    this->size = uint64_t(size);
  }
  // The offset is ignored; each opening starts again with the full `good` bytes.
  std::unique_ptr<rdr::InStream> openAt(int64_t, rfb::Connection*, UploadManager*) override {
    return std::make_unique<FailingInStream>(good);
  }
  int good;
};

// The rig is a base class, so each test gets its own manager, window and viewers.
class ProxyRelayTest : public ::testing::Test, public test::RelayRig {
 protected:
  // A temporary file of random bytes, removed with the fixture.
  std::string makeFile(const std::string& name, size_t size, std::string* contents) {
    std::string path = dir + "/" + name;
    // The seed is fixed, so the contents repeat from run to run, and a shorter file equals the
    // start of a longer one. Two files of a test therefore differ in length, not in their first
    // bytes.
    std::mt19937 rng(7);
    contents->resize(size);
    for (char& c : *contents) c = char(rng());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(contents->data(), 1, size, f);
    std::fclose(f);
    return path;
  }
  std::unique_ptr<FileProxy> file(const std::string& path, const char* name) {
    return std::make_unique<FileProxyUnixFile>(path.c_str(), name);
  }
  void SetUp() override {
    ASSERT_TRUE(ok);
    // mkdtemp writes the final name into this array, so it has to be writable and not a string
    // literal.
    char tmpl[] = "/tmp/ftrelayXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  std::string dir;
};

// The window's share goes to the server, which publishes it once and advertises that one
// publication to the viewers with permission. That is why both see the same number.
TEST_F(ProxyRelayTest, WindowShareReachesEveryViewerWithTheRightUnderOneNumber) {
  test::FarEnd& a = addViewer(true);
  test::FarEnd& b = addViewer(true);
  test::FarEnd& outsider = addViewer(false);
  std::string text;
  std::string path = makeFile("a.txt", 1000, &text);
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(path, "a.txt"));
  uint32_t seq = windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1 && b.ready.size() == 1; }));
  ASSERT_EQ(a.advertised.size(), 1u);
  ASSERT_EQ(b.advertised.size(), 1u);
  EXPECT_EQ(a.advertised[0], b.advertised[0]) << "one republished number";
  EXPECT_NE(a.advertised[0], 0u);
  ASSERT_EQ(a.downloads()->getListing().size(), 1u);
  EXPECT_STREQ(a.downloads()->getListing()[0]->name.c_str(), "a.txt");
  // Checked only after the two other viewers have the whole listing, when the publication has long
  // been made.
  EXPECT_TRUE(outsider.advertised.empty());

  // The window withdraws: both viewers hear it for the republished number.
  uint32_t republished = a.advertised[0];
  windowPeer.withdraw(seq);
  ASSERT_TRUE(run([&] { return a.withdrawn.size() == 1 && b.withdrawn.size() == 1; }));
  EXPECT_EQ(a.withdrawn[0], republished);
  EXPECT_EQ(b.withdrawn[0], republished);
  EXPECT_TRUE(outsider.withdrawn.empty());
}

// Requests are not merged: two viewers opening the same file cost the window two transfers.
// Releases are merged: the window hears one, when the last viewer has let go.
TEST_F(ProxyRelayTest, OneRequestPerOpenedFileAndReleaseAfterTheLastViewer) {
  test::FarEnd& a = addViewer(true);
  test::FarEnd& b = addViewer(true);
  std::string one, two;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(makeFile("one", 3000, &one), "one"));
  files.push_back(file(makeFile("two", 5000, &two), "two"));
  uint32_t seq = windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1 && b.ready.size() == 1; }));

  test::MemStream s1, s2, s3;
  // Three openings of two files, so the window should see three file numbers, with "one" asked for
  // twice.
  a.fetch("one", 0, &s1);
  a.fetch("two", 1, &s2);
  b.fetch("one", 0, &s3);
  ASSERT_TRUE(run([&] { return s1.ends && s2.ends && s3.ends; }));
  EXPECT_EQ(s1.received, one);
  EXPECT_EQ(s2.received, two);
  EXPECT_EQ(s3.received, one);
  EXPECT_EQ(s1.endText, "");
  // The window's file numbers count from 0 for the share, one per opened
  // file, in the order the viewers' requests reached the relay.
  std::multiset<std::string> names;
  std::set<std::string> ids;
  for (const std::string& r : windowPeer.requests) {
    names.insert(r.substr(0, r.find(' ')));
    ids.insert(r.substr(r.find(' ') + 1));
  }
  std::string s = std::to_string(seq);
  // A multiset, because "one" must be counted twice and the order between the two viewers is not
  // fixed.
  EXPECT_EQ(names, (std::multiset<std::string>{"one", "one", "two"}));
  // The ids carry the window's own share number `seq`, since the relay translates from the
  // republished number before it asks.
  EXPECT_EQ(ids, (std::set<std::string>{s + ",0", s + ",1", s + ",2"}));

  uint32_t republished = a.advertised[0];
  a.release(republished);
  ASSERT_TRUE(run([&] { return !a.downloads()->isBusy(); }));
  // One holder left: nothing yet.
  for (int i = 0; i < 5; i++) loop.processEvents(10);
  // An absence cannot be waited for, so the loop was given five rounds in which a wrong release
  // could have arrived.
  EXPECT_TRUE(windowPeer.released.empty());
  // With this release no holder is left, so the server's releaseShare finds the publication and
  // queues a release on the window's download manager under the original number.
  b.release(republished);
  ASSERT_TRUE(run([&] { return windowPeer.released.size() == 1; }));
  EXPECT_EQ(windowPeer.released[0], seq);
}

TEST_F(ProxyRelayTest, LargeFileArrivesWholeThroughABoundedRing) {
  svr::test::ScopedParam ring(FileStream::bufferSizeParam(), "65536");
  test::FarEnd& a = addViewer(true);
  // ViewerExtension wants compression too, so both ends of this connection ask for it.
  a.compress = true;
  std::string big;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(makeFile("big.bin", 5 * 1000 * 1000, &big), "big.bin"));
  windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1; }));
  // The high-water mark belongs to the whole process, so what earlier tests left in it must go
  // before the transfer starts.
  proxy::InStream::resetHighWater();
  test::MemStream sink;
  a.fetch("big.bin", 0, &sink);
  ASSERT_TRUE(run([&] { return sink.ends == 1; }));
  EXPECT_EQ(sink.endText, "");
  // Compared with == inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of
  // random bytes.
  EXPECT_TRUE(sink.received == big) << sink.received.size() << " of " << big.size() << " bytes";
  // Above zero shows that the bytes did pass through a relay ring. The upper bound then means
  // something: 5000000 bytes went through 65536, more than 76 times the ring's size.
  EXPECT_GT(proxy::InStream::highWater(), 0);
  EXPECT_LE(proxy::InStream::highWater(), 65536);
}

// The window, a local source, is told of drained room in steps of half the
// ring, not once per message relayed, also when the viewer takes one
// message at a time.
TEST_F(ProxyRelayTest, TheWindowHearsOfDrainedRoomInHalfRingSteps) {
  svr::test::ScopedParam ring(FileStream::bufferSizeParam(), "262144");
  test::FarEnd& a = addViewer(true);
  std::string big;
  std::vector<std::unique_ptr<FileProxy>> files;
  const size_t size = 4 << 20;
  files.push_back(file(makeFile("steps.bin", size, &big), "steps.bin"));
  windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1; }));
  test::MemStream sink;
  // The viewer takes 16384 bytes at a time, one eighth of half the ring, so a relay that reported
  // each drained message would send many more limits than the check below permits.
  sink.windowAt = 16384;
  a.fetch("steps.bin", 0, &sink);
  // Each round waits until the sink is filled exactly to its window, then opens it by one more
  // step. For 4194304 bytes that is 255 rounds, and the last one sets the window to the file's
  // size.
  for (uint64_t at = 16384; at < size; at += 16384) {
    ASSERT_TRUE(run([&] { return sink.received.size() == at; })) << sink.received.size();
    sink.windowAt = at + 16384;
    // Changing `windowAt` sends nothing by itself; the viewer needs a writing pass to tell the
    // server of the new room.
    a.scheduleWriteMsg(a.conn.get());
  }
  ASSERT_TRUE(run([&] { return sink.received.size() == size; }));
  // The bytes are all in, with the window exactly at the file's size; it is opened fully before
  // the end is awaited.
  sink.windowAt = UINT64_MAX;
  a.scheduleWriteMsg(a.conn.get());
  ASSERT_TRUE(run([&] { return sink.ends == 1; }));
  EXPECT_EQ(sink.endText, "");
  EXPECT_TRUE(sink.received == big) << sink.received.size() << " of " << size << " bytes";
  // Half the ring is 131072 bytes, and 4194304 / 131072 = 32 steps. With the two spare ones the
  // window may hear at most 34 limits, against 256 steps taken by the viewer.
  EXPECT_LE(windowPeer.limits, int(size / (262144 / 2)) + 2);
}

TEST_F(ProxyRelayTest, FailuresOnEitherSideAreNeverPassedOnAsComplete) {
  test::FarEnd& a = addViewer(true);
  std::string text;
  std::vector<std::unique_ptr<FileProxy>> files;
  // 100000 bytes are advertised but only 20000 can be read.
  files.push_back(std::make_unique<FailingFile>("broken", 100000, 20000));
  // Larger than the ring, so that the window is still sending when the
  // viewer's sink fails.
  files.push_back(file(makeFile("fine", 2000000, &text), "fine"));
  windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1; }));

  // The window's source fails mid-file: the viewer gets its text.
  test::MemStream broken;
  a.fetch("broken", 0, &broken);
  ASSERT_TRUE(run([&] { return broken.ends == 1; }));
  EXPECT_EQ(broken.endText, "Source read failed");
  EXPECT_LT(broken.received.size(), 100000u);
  // The failure shows twice at the viewer: as the end text of the sink and as one FileError
  // message.
  ASSERT_EQ(a.errors.size(), 1u);
  EXPECT_EQ(a.errors[0], "Source read failed");

  // The viewer's sink fails: the window's transfer stops with FileError.
  test::MemStream full;
  // The sink refuses after 50000 of 2000000 bytes, so most of the file is still to come when the
  // failure travels back.
  full.failAfter = 50000;
  a.fetch("fine", 1, &full);
  // The sink ends at the viewer first; the window's upload stops only after the error has crossed
  // the server, so both are awaited.
  ASSERT_TRUE(run([&] { return full.ends == 1 && !windowPeer.up.isBusy(windowPeer.conn.get()); }));
  EXPECT_EQ(full.endText, "Sink failed on purpose");
  ASSERT_EQ(windowPeer.errors.size(), 1u);
  // The viewer's own text arrives here because ViewerExtension notes it on the relay stream, which
  // passes it on when it cancels the source download.
  EXPECT_EQ(windowPeer.errors[0], "Sink failed on purpose");
}

TEST_F(ProxyRelayTest, ShareTargetLimitsTheAdvertisementToOneViewer) {
  test::FarEnd& a = addViewer(true);
  test::FarEnd& b = addViewer(true);
  // Slot 1 is `b`, the second viewer added. The target is named by the two endpoints of the
  // server's side of that connection, so they are read from the server's end and not from the far
  // end.
  io::Io* bIo = viewerConns.conns[1]->getIo();
  mgr.setShareTarget(&window, bIo->peerEndpoint(), bIo->myEndpoint());
  std::string text;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(makeFile("only-b", 10, &text), "only-b"));
  windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return b.ready.size() == 1; }));
  EXPECT_TRUE(a.advertised.empty());

  // Back to everyone.
  mgr.setShareTarget(&window, "", "");
  // The vector was moved from, so it is cleared before it is filled again.
  files.clear();
  files.push_back(file(makeFile("all", 10, &text), "all"));
  windowPeer.share(std::move(files));
  // `ready` adds up over the test: the second share is the first for `a` and the second for `b`.
  ASSERT_TRUE(run([&] { return a.ready.size() == 1 && b.ready.size() == 2; }));
}

// The same relay in the other direction: here the viewer is the source and the window program the
// destination.
TEST_F(ProxyRelayTest, ViewerShareReachesTheWindowAndSurvivesTheViewerLeaving) {
  test::FarEnd& a = addViewer(true);
  std::string text;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(makeFile("up.txt", 4000, &text), "up.txt"));
  a.share(std::move(files));
  ASSERT_TRUE(run([&] { return windowPeer.ready.size() == 1; }));
  test::MemStream sink;
  windowPeer.fetch("up.txt", 0, &sink);
  ASSERT_TRUE(run([&] { return sink.ends == 1; }));
  EXPECT_EQ(sink.received, text);

  // The viewer goes: its share is withdrawn from the window.
  viewerPeers.clear();
  ASSERT_TRUE(run([&] { return windowPeer.withdrawn.size() == 1; }));
  // The withdrawal carries the number the window was told, not the one the viewer gave its share.
  EXPECT_EQ(windowPeer.withdrawn[0], windowPeer.advertised[0]);
}

// A viewer that has sent the whole file and leaves while the ring still
// holds part of it: the window gets the rest and the end before the
// withdrawal, whether it then opens its window at once or a little at a
// time (a writing pass with nothing to send while the withdrawal waits
// must not keep the later ones from running).
TEST_F(ProxyRelayTest, AFileSentWholeArrivesAfterItsSourceLeaves) {
  // The ring is larger than the 50000-byte file, so the server can hold all that the window has
  // not taken yet.
  svr::test::ScopedParam ring(FileStream::bufferSizeParam(), "65536");
  const struct {
    const char* name;
    std::vector<uint64_t> steps;
  } cases[] = {{"at once", {}}, {"in steps", {2000, 3000, 4000}}};
  // Counts the rounds: it gives the file number to fetch and the viewer's slot in `conns`, and
  // shares and withdrawals at the window add up with it.
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The viewer of the round before has been destroyed, so each round adds its own.
    test::FarEnd& a = addViewer(true);
    std::string text;
    std::vector<std::unique_ptr<FileProxy>> files;
    files.push_back(file(makeFile("whole.bin", 50000, &text), "whole.bin"));
    a.share(std::move(files));
    ASSERT_TRUE(run([&] { return windowPeer.ready.size() == n + 1; }));
    test::MemStream sink;
    sink.windowAt = 1000;
    windowPeer.fetch("whole.bin", n, &sink);
    // At this point the window has 1000 bytes and the viewer has no upload left, so the other
    // 49000 no longer depend on the viewer's program.
    ASSERT_TRUE(run([&] { return sink.received.size() == 1000 && !a.up.isBusy(a.conn.get()); }));
    // Destroys the far end, closing its connection; `a` must not be used after this.
    viewerPeers.clear();
    // The server has seen it go.
    ASSERT_TRUE(run([&] { return !viewerConns.conns[n]; }));
    // The window opens 1000 bytes at a time and each step has to arrive in full before the next. A
    // relay that stopped after an empty writing pass would hang here.
    for (uint64_t at : c.steps) {
      sink.windowAt = at;
      windowPeer.scheduleWriteMsg(windowPeer.conn.get());
      ASSERT_TRUE(run([&] { return sink.received.size() == at; })) << sink.received.size();
    }
    sink.windowAt = UINT64_MAX;
    windowPeer.scheduleWriteMsg(windowPeer.conn.get());
    ASSERT_TRUE(run([&] { return sink.ends == 1; })) << sink.received.size();
    // An empty end text means the file was reported as complete. The server allows this because
    // deliversBeforeWithdrawal holds the withdrawal back for a relay whose source has finished.
    EXPECT_EQ(sink.endText, "");
    EXPECT_TRUE(sink.received == text) << sink.received.size() << " of " << text.size();
    EXPECT_TRUE(run([&] { return windowPeer.withdrawn.size() == n + 1; }));
    n++;
  }
}

// Each piece of garbage comes over an extra window connection of its own, next to the rig's real
// one.
TEST_F(ProxyRelayTest, GarbageFromAWindowEndsOnlyThatConnection) {
  test::FarEnd& a = addViewer(true);
  using test::u32;
  const std::vector<std::string> garbage = {
      test::Peer::frame(u32(99)),            // an unknown message type
      test::Peer::frame(std::string(2, 0)),  // a message cut short
      // A listing entry named "..".
      test::Peer::frame(u32(3) + u32(1) + u32(1) + test::entryBytes("..", 1, 0)),
  };
  for (const std::string& bytes : garbage) {
    int fds[2];
    ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
    window.accept(new io::TcpIo(fds[0], true, false));
    // The rig's window and the new one; the count has to fall back to 1 when the garbage has been
    // handled.
    ASSERT_EQ(window.connectionCount(), 2u);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_TRUE(run([&] { return window.connectionCount() == 1; })) << bytes.size();
    ::close(fds[1]);
  }
  // The real window still shares.
  std::string text;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(makeFile("still", 10, &text), "still"));
  windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1; }));
}

TEST_F(ProxyRelayTest, ASourcePastItsWindowFailsTheRelayedFile) {
  svr::test::ScopedParam ring(FileStream::bufferSizeParam(), "65536");
  test::FarEnd& a = addViewer(true);
  // A window that ignores the window it is given.
  int fds[2];
  ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
  window.accept(new io::TcpIo(fds[0], true, false));
  using test::u16;
  using test::u32;
  // This peer is a bare socket without an extension, so its share is written by hand: share number
  // 5 with one entry, "greedy", of 1000000 bytes, then a listing message without entries.
  std::string listing =
      test::Peer::frame(u32(1) + u32(5) + std::string(1, 0) + u32(0)) +
      test::Peer::frame(u32(3) + u32(5) + u32(1) + test::entryBytes("greedy", 1000000, 0)) +
      test::Peer::frame(u32(3) + u32(5) + u32(0));
  ASSERT_EQ(::write(fds[1], listing.data(), listing.size()), ssize_t(listing.size()));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1; }));
  test::MemStream sink;
  a.fetch("greedy", 0, &sink);
  // Wait for the relay's ReqFile, then send far more than it allowed.
  std::string seen;
  // The socket is not served by the loop, so the condition itself reads it, without blocking,
  // since the loop must go on for the request to be sent. `seen` collects the pieces because a
  // message may arrive in parts.
  ASSERT_TRUE(run([&] {
    char buf[4096];
    ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) seen.append(buf, size_t(n));
    return seen.find(u32(4)) != std::string::npos && seen.find("greedy") != std::string::npos;
  }));
  std::string chunk =
      test::Peer::frame(u32(6) + u32(5) + u32(0) + u16(16000) + std::string(16000, 'g'));
  // Ten chunks are 160000 bytes against a ring of 65536; undrained, the fifth would pass it at
  // 80000. The loop does not run between the writes, so no new room is offered meanwhile.
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), ssize_t(chunk.size()));
  ASSERT_TRUE(run([&] { return sink.ends == 1; }));
  EXPECT_NE(sink.endText.find("Relay buffer overflow"), std::string::npos) << sink.endText;
  // What was accepted before the overflow may still be delivered, but never more than one ring.
  EXPECT_LE(sink.received.size(), 65536u);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ft
