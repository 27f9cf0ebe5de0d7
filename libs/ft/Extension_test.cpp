/*
 * Runs transfers between two extensions joined by a loopback and checks the received bytes, the
 * messages each side wrote and the way failures end. A typical test shares files on one side,
 * requests one into a sink on the other, and pumps until the exchange settles; single steps or a
 * one-way delivery are used where the state half way matters. The counts and the order of message
 * types kept by each side's writer show what was really sent. Parameters are global to the
 * process, so tests that change one set it again at their end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ft/FileDescriptor.h"
#include "libs/ft/FileProxyUnixFile.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/MsgTestSupport_test.h"
#include "libs/ft/MsgTypes.h"
#include "libs/ft/MsgWriter.h"
#include "libs/ft/PartialShareEnum.h"

namespace ft::test {
namespace {

constexpr size_t kBig = 10 * 1024 * 1024;

// The same seed gives the same bytes on each run, so a failure can be repeated. Eight bytes are
// drawn at a time and the last copy is cut to fit: for n = 20 the third draw, at i = 16, fills
// only 4 bytes.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = random();
    memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

std::string textBytes(size_t n) {
  std::string s;
  for (int line = 0; s.size() < n; line++)
    s += "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog.\n";
  s.resize(n);
  return s;
}

// Keeps only the failures reported to the source side. The upload manager holds a plain pointer to
// it, so a test removes it before it goes out of scope.
struct UploadLog : UploadManager::Callback {
  void shareAdvertising(rfb::Connection*, uint32_t, const UploadManager::Files&) override {}
  void dataSent(rfb::Connection*, uint32_t, uint64_t) override {}
  void fileEnded(rfb::Connection*, uint32_t, uint64_t) override {}
  // Joins text and code into one string to compare, such as "Sink failed on purpose
  // [WriteFailed]".
  void transferFailed(uint32_t, const char* text, const char* code) override {
    failures.push_back(std::string(text) + " [" + code + "]");
  }
  std::vector<std::string> failures;
};

// A folder on one side, downloaded into a folder on the other.
class FtFolderTransfer : public ::testing::TestWithParam<bool> {};

TEST_P(FtFolderTransfer, ArrivesByteIdentical) {
  bool compress = GetParam();
  plat::FileTestDir src, dst;
  ASSERT_TRUE(src.ok() && dst.ok());
  std::string random = randomBytes(kBig, 7), text = textBytes(kBig);
  src.write("rand.bin", random);
  ASSERT_EQ(mkdir((src / "docs").c_str(), 0750), 0);
  src.write("docs/text.txt", text);
  ASSERT_EQ(chmod((src / "docs/text.txt").c_str(), 0640), 0);

  FtLoopback loop;
  // Compression is chosen on the downloading side, because it is the file request that asks for
  // it.
  loop.b.ext.compress = compress;
  std::vector<std::unique_ptr<FileProxy>> files;
  // The folder comes before the file inside it. The loop below follows the order of the listing,
  // so "docs" exists by the time "docs/text.txt" is opened in it.
  for (const char* name : {"rand.bin", "docs", "docs/text.txt"})
    files.push_back(std::make_unique<FileProxyUnixFile>((src / name).c_str(), name));
  uint32_t seq = loop.share(std::move(files));
  loop.pump();
  ASSERT_EQ(loop.listing(), (std::vector<std::string>{"rand.bin", "docs", "docs/text.txt"}));

  FileDescriptor dir(open(dst.path().c_str(), O_RDONLY | O_DIRECTORY));
  StreamLog log;
  ShareProxy* share = loop.b.ext.getCurrentShareProxy();
  // Counts requested files only: folders are made locally and take no number, so the ids are {seq,
  // 0} for rand.bin and {seq, 1} for docs/text.txt.
  uint32_t n = 0;
  for (const auto& e : *share) {
    if (e->flags & FileMetadata::kDirectory)
      makeFolderAt(dir.get(), e->name.c_str(), *e);
    else
      loop.request(new FileStream(dir.get(), e->name.c_str(), e, &log), {seq, n++},
                   e->name.c_str());
  }
  // Gives back the reference that getCurrentShareProxy added for the caller.
  share->release();
  loop.pump();

  EXPECT_EQ(log.done, (std::vector<std::string>{"rand.bin", "docs/text.txt"}));
  EXPECT_TRUE(log.failures.empty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 10 MiB of content, as EXPECT_EQ
  // would.
  EXPECT_TRUE(readFile(dst / "rand.bin") == random);
  EXPECT_TRUE(readFile(dst / "docs/text.txt") == text);
  struct stat st;
  ASSERT_EQ(stat((dst / "docs/text.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((dst / "docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Text is deflated when asked for; random data never is.
  std::map<uint32_t, int>& sent = loop.a.conn.writer.types;
  // A type that was never sent reads as 0, because operator[] inserts a zero count. Without
  // compression there must be no compressed message at all; with it, the text file must give at
  // least one.
  EXPECT_EQ(sent[kFileDataCompressed] > 0, compress);
  EXPECT_GT(sent[kFileData], 0);
  EXPECT_FALSE(loop.b.ext.isBusy(&loop.b.conn));
  EXPECT_FALSE(loop.a.ext.isBusy(&loop.a.conn));
}

INSTANTIATE_TEST_SUITE_P(Compression, FtFolderTransfer, ::testing::Bool());

// A download that stops half way ends once, with the reason, and leaves no
// partial file.
TEST(FtLoopbackTransfer, InterruptedDownloadEndsOnceWithoutFile) {
  enum How { kCancel, kWithdraw, kConnectionClosed };
  const struct {
    How how;
    const char* reason;
  } cases[] = {
      {kCancel, "Download cancelled"},
      {kWithdraw, "Files withdrawn by source"},
      {kConnectionClosed, "Connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    plat::FileTestDir dst;
    FtLoopback loop;
    // At 4 MiB the file is far from complete when the first bytes arrive, which leaves room to
    // interrupt it.
    uint32_t seq = loop.shareOne("big.bin", randomBytes(4 << 20, 3));
    FileDescriptor dir(open(dst.path().c_str(), O_RDONLY | O_DIRECTORY));
    StreamLog log;
    // Filled in by hand with just a name, in place of an entry taken from the received listing.
    plat::SharedPtr<FileMetadata> entry(new FileMetadata);
    entry->name = plat::String("big.bin");
    auto* stream = new FileStream(dir.get(), "big.bin", entry, &log);
    FileId id{seq, 0};
    loop.request(stream, id, "big.bin");
    while (stream->getTotalReceived() == 0) ASSERT_TRUE(loop.step());
    // Written under a partial name until whole.
    ASSERT_FALSE(exists(dst / "big.bin"));
    ASSERT_EQ(partialFiles(dst.path()).size(), 1u);

    // Each case stops the transfer from a different place: the downloader's manager, the source's
    // manager, or the removal of the connection on the downloading side.
    if (c.how == kCancel) loop.b.down()->cancel(id);
    if (c.how == kWithdraw) loop.a.up()->withdrawShare(&loop.a.conn, seq);
    if (c.how == kConnectionClosed) loop.b.ext.removeConnection(&loop.b.conn);
    loop.pump();

    // Comparing the whole vector proves that the stream failed exactly once as well as why.
    EXPECT_EQ(log.failures, std::vector<std::string>{std::string("big.bin: ") + c.reason});
    EXPECT_TRUE(log.done.empty());
    EXPECT_FALSE(exists(dst / "big.bin"));
    EXPECT_TRUE(partialFiles(dst.path()).empty());
    if (c.how == kCancel) {
      // Cancelling has to reach the source: one abort message goes out, and the source then no
      // longer holds the transfer.
      EXPECT_EQ(loop.b.conn.writer.types[kAbortFile], 1);
      EXPECT_FALSE(loop.a.up()->hasTransfer(&loop.a.conn, id));
    }
    if (c.how == kWithdraw) {
      EXPECT_TRUE(loop.listing().empty());
    }
    if (c.how == kConnectionClosed) {
      // Removing the connection hands its managers back through releaseManagers, and this must
      // happen once only.
      EXPECT_EQ(loop.b.mgr.releases, 1);
    }
  }
}

// A sink that fails tells the source why, then aborts, and its end carries
// the failure; one that gives up quietly only aborts.
TEST(FtLoopbackTransfer, FailingSinkReachesSource) {
  // The order in told matters: the error with its reason must leave before the abort, since the
  // source would otherwise drop the transfer without learning why.
  const struct {
    bool quietly;
    std::vector<uint32_t> told;
    const char* endText;
    std::vector<std::string> sourceFailures;
  } cases[] = {
      {false,
       {kFileError, kAbortFile},
       "Sink failed on purpose",
       {"Sink failed on purpose [WriteFailed]"}},
      {true, {kAbortFile}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quietly);
    FtLoopback loop;
    UploadLog uploads;
    loop.a.up()->addCallback(&uploads);
    uint32_t seq = loop.shareOne("f.bin", randomBytes(300000, 5));
    MemStream sink;
    // Fails after 20000 of 300000 bytes, so the source is still in the middle of the transfer.
    sink.failAfter = 20000;
    sink.quietly = c.quietly;
    // The file number is picked by the requester and is no index into the share: the share has one
    // file, yet number 4 works because the file is found by name.
    FileId id{seq, 4};
    loop.request(&sink, id, "f.bin");
    loop.pump();

    EXPECT_EQ(sink.ends, 1);
    EXPECT_EQ(sink.endText, c.endText);
    // Other messages, such as the request itself, are filtered out so that only the failure
    // sequence is compared.
    std::vector<uint32_t> told;
    for (uint32_t t : loop.b.conn.writer.order)
      if (t == kFileError || t == kAbortFile) told.push_back(t);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(uploads.failures, c.sourceFailures);
    EXPECT_FALSE(loop.a.up()->hasTransfer(&loop.a.conn, id));
    loop.a.up()->removeCallback(&uploads);
  }
}

// A full disk: the partial file goes and the source hears of it.
TEST(FtLoopbackTransfer, DiskFullDeletesPartialFile) {
  plat::FileTestDir dst;
  std::string mnt = dst / "small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  // Mounting needs privileges that a test run may lack, so the test is skipped then. The 64 KiB
  // file system cannot hold the 1 MiB file.
  if (mount("ftfull", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared outside the inner block, so it unmounts after the loopback and the folder descriptor
  // are gone, but before dst, declared earlier, is destroyed. MNT_DETACH lets the unmount succeed
  // even if something there is still open.
  struct Unmount {
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    std::string path;
  } unmount{mnt};
  {
    FtLoopback loop;
    UploadLog uploads;
    loop.a.up()->addCallback(&uploads);
    uint32_t seq = loop.shareOne("f.bin", randomBytes(1 << 20, 9));
    FileDescriptor dir(open(mnt.c_str(), O_RDONLY | O_DIRECTORY));
    StreamLog log;
    plat::SharedPtr<FileMetadata> entry(new FileMetadata);
    loop.request(new FileStream(dir.get(), "f.bin", entry, &log), {seq, 1}, "f.bin");
    loop.pump();

    EXPECT_FALSE(log.writeErrors.empty());
    ASSERT_EQ(log.failures.size(), 1u);
    EXPECT_NE(log.failures[0].find("No space left"), std::string::npos) << log.failures[0];
    EXPECT_TRUE(log.done.empty());
    EXPECT_FALSE(exists(mnt + "/f.bin"));
    // The same system error text has to show up on both sides: in the local stream's failure and
    // in the one the source reports.
    ASSERT_EQ(uploads.failures.size(), 1u);
    EXPECT_NE(uploads.failures[0].find("No space left"), std::string::npos);
    loop.a.up()->removeCallback(&uploads);
  }
}

// The source sends no more than the sink's window and resumes when the
// window grows.
TEST(FtLoopbackTransfer, WindowPausesAndResumes) {
  FtLoopback loop;
  std::string content = randomBytes(20000, 11);
  uint32_t seq = loop.shareOne("f.bin", content);
  MemStream sink;
  sink.windowAt = 1000;
  // Asks for bytes 0 to 5000 of a 20000 byte file while the window ends at 1000, so the source
  // must stop after 1000 bytes with the transfer still open and no work to do.
  loop.request(&sink, {seq, 1}, "f.bin", 0, 5000);
  loop.pump();
  EXPECT_EQ(sink.received.size(), 1000u);
  EXPECT_EQ(sink.ends, 0);
  EXPECT_FALSE(loop.a.up()->hasTransferWork(&loop.a.conn));

  // The window is a position in the file and not an increment: moving it from 1000 to 5000 frees
  // 4000 more bytes. Changing the sink sends nothing by itself; the writing pass has to run for
  // writeByteLimits to notice.
  sink.windowAt = 5000;
  loop.b.ext.scheduleWriteMsg(&loop.b.conn);
  loop.pump();
  EXPECT_EQ(loop.b.conn.writer.types[kUpdateByteLimit], 1);
  EXPECT_TRUE(sink.received == content.substr(0, 5000));
  EXPECT_EQ(sink.ends, 1);
  EXPECT_EQ(sink.endText, "");
}

// A grown window is told at once, unless more than the low-water mark is
// still outstanding; either way the download goes on to its end.
TEST(FtLoopbackTransfer, LowWaterMarkSuppressesRenewal) {
  // With 100000 bytes outstanding, a mark of 65536 is exceeded and no update is sent yet; with
  // "-1" the update goes out at once.
  const struct {
    const char* lwm;
    int renewals;
  } cases[] = {{"-1", 1}, {"65536", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lwm);
    DownloadManager::lowWaterMarkParam().setParam(c.lwm, 100);
    FtLoopback loop;
    uint32_t seq = loop.shareOne("f.bin", randomBytes(300000, 4));
    MemStream sink;
    sink.windowAt = 100000;
    loop.request(&sink, {seq, 1}, "f.bin", 0, 200000);
    ASSERT_EQ(loop.b.conn.writer.types[kReqFile], 1);
    // Nothing has arrived yet: all 100000 bytes are outstanding.
    sink.windowAt = 200000;
    // Called directly and before any pump, so that no data can arrive first and lower the
    // outstanding amount.
    loop.b.down()->writeByteLimits();
    EXPECT_EQ(loop.b.conn.writer.types[kUpdateByteLimit], c.renewals);
    loop.pump();
    EXPECT_EQ(sink.received.size(), 200000u);
    EXPECT_EQ(sink.ends, 1);
  }
  DownloadManager::lowWaterMarkParam().setParam("-1", 100);
}

// Ranges, also past the real end of the file, end complete with the bytes
// the file has.
TEST(FtLoopbackTransfer, RangesEndAtTheFilesEnd) {
  // Each row gives the requested range, then the offset and length expected from a 3000 byte file.
  // For example, 1000 to UINT64_MAX gives the last 2000 bytes, while a start at the very end or an
  // end before the start gives none. None of them counts as an error, so endText stays empty.
  const struct {
    uint64_t start, end;
    size_t from, length;
  } cases[] = {
      {0, 1000000, 0, 3000},       {1000, UINT64_MAX, 1000, 2000}, {500, 1500, 500, 1000},
      {3000, UINT64_MAX, 3000, 0}, {2000, 1000, 2000, 0},
  };
  FtLoopback loop;
  std::string content = textBytes(3000);
  uint32_t seq = loop.shareOne("f.txt", content);
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    MemStream sink;
    loop.request(&sink, {seq, n++}, "f.txt", c.start, c.end);
    loop.pump();
    EXPECT_EQ(sink.ends, 1);
    EXPECT_EQ(sink.endText, "");
    EXPECT_EQ(sink.received, content.substr(c.from, c.length));
  }
}

// Lists 1500 names of about 100 bytes each, too many for one message, and expects them back
// complete and in the order they were shared. The lower bound uses integer division: 210000 /
// 16384 is 12, so at least 14 messages must be sent.
TEST(FtLoopbackTransfer, LargeListingSpansMessages) {
  FtLoopback loop;
  std::vector<std::unique_ptr<FileProxy>> files;
  std::vector<std::string> names;
  for (int i = 0; i < 1500; i++) {
    names.push_back("folder/" + std::string(90, 'n') + std::to_string(i));
    files.push_back(std::make_unique<MemFileProxy>(names.back().c_str(), "x"));
  }
  loop.share(std::move(files));
  loop.pump();
  EXPECT_EQ(loop.listing(), names);
  // Each message within 16 KiB, then one end of listing.
  EXPECT_GE(loop.a.conn.writer.types[kShareData], 1500 * 140 / 16384 + 2);
}

// Files are served only from a share that the connection holds, by name.
TEST(FtLoopbackTransfer, RequestOutsideHeldShareRefused) {
  FtLoopback loop;
  std::vector<std::unique_ptr<FileProxy>> files;
  auto file = std::make_unique<MemFileProxy>("f.txt", "secret");
  // Keeps a plain pointer, because ownership moves into the share and the opened counter is still
  // needed at the end.
  MemFileProxy* proxy = file.get();
  files.push_back(std::move(file));
  uint32_t seq = loop.share(std::move(files));
  loop.pump();

  // A share number that was never given out, then an unknown name, then a pair that would be valid
  // if the share were still held.
  const struct {
    uint32_t share;
    const char* name;
  } cases[] = {{seq + 7, "f.txt"}, {seq, "nope"}, {seq, "f.txt"}};
  uint32_t n = 0;
  for (const auto& c : cases) {
    // The last case asks after the downloader has released the share.
    if (&c == &cases[2]) {
      // This only queues the release; the writing pass sends it, and the pump delivers it to the
      // source before the request is made.
      loop.b.down()->addPendingRelease(seq);
      loop.b.ext.scheduleWriteMsg(&loop.b.conn);
      loop.pump();
    }
    SCOPED_TRACE(c.name);
    MemStream sink;
    loop.request(&sink, {c.share, n++}, c.name);
    loop.pump();
    EXPECT_EQ(sink.ends, 1);
    EXPECT_EQ(sink.endText, std::string("File not shared: ") + c.name);
    EXPECT_TRUE(sink.received.empty());
  }
  // A refusal must come before the file is touched, so not even the correctly named request may
  // have opened it.
  EXPECT_EQ(proxy->opened, 0);
}

TEST(FtLoopbackTransfer, RequestForOlderShareRefused) {
  FtLoopback loop;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(std::make_unique<MemFileProxy>("old.txt", "1"));
  uint32_t old = loop.share(std::move(files));
  loop.pump();
  // After the move the vector's content is unspecified, so it is cleared before it is filled
  // again.
  files.clear();
  files.push_back(std::make_unique<MemFileProxy>("new.txt", "2"));
  loop.share(std::move(files));
  loop.pump();
  EXPECT_EQ(loop.listing(), std::vector<std::string>{"new.txt"});

  int listings = loop.a.conn.writer.types[kShareData];
  // Written straight through the writer, since the download manager already follows the newer
  // share. The source must not answer, so its count of listing messages stays the same.
  ASSERT_TRUE(loop.b.ext.getWriter(&loop.b.conn)->writeReqShare(old, "", 0));
  loop.pump();
  EXPECT_EQ(loop.a.conn.writer.types[kShareData], listings);
}

// A listing only grows with entries of the share it lists.
TEST(FtLoopbackTransfer, EntriesOfAnotherShareDropped) {
  FtLoopback loop;
  uint32_t seq = loop.shareOne("f.txt", "x");
  std::vector<plat::SharedPtr<FileMetadata>> stray{entry("stray.txt", 1, 0)};
  PartialShareEnum strays(stray, 0, "", 0);
  // Sends one listing message under the number seq + 1, which the downloader does not follow, so
  // the stray entry must not join f.txt in the listing.
  ASSERT_EQ(loop.a.ext.getWriter(&loop.a.conn)->writeShareData(seq + 1, strays), 1);
  loop.pump();
  ASSERT_EQ(loop.b.down()->getListing().size(), 1u);
  EXPECT_STREQ(loop.b.down()->getListing()[0]->name.c_str(), "f.txt");
}

// While a side's output is pending, an event writes only when file
// transfer goes first.
TEST(FtLoopbackTransfer, PendingOutputWaitsUnlessPrioritised) {
  for (bool prioritise : {false, true}) {
    SCOPED_TRACE(prioritise);
    Extension::prioritiseParam().setParam(prioritise ? "1" : "0", 100);
    FtLoopback loop;
    std::vector<std::unique_ptr<FileProxy>> files;
    files.push_back(std::make_unique<MemFileProxy>("a.bin", randomBytes(1 << 20, 1)));
    files.push_back(std::make_unique<MemFileProxy>("b.bin", randomBytes(1 << 20, 2)));
    uint32_t seq = loop.share(std::move(files));
    loop.pump();
    MemStream first;
    loop.request(&first, {seq, 1}, "a.bin");
    while (first.received.empty()) ASSERT_TRUE(loop.step());

    std::map<uint32_t, int>& sent = loop.a.conn.writer.types;
    int before = sent[kFileData];
    // Bypasses the download manager, so no sink is set up for b.bin; only the source's reaction to
    // the arriving request matters here.
    ASSERT_TRUE(loop.b.ext.getWriter(&loop.b.conn)
                    ->writeReqFile("b.bin", {seq, 2}, 1 << 20, 0, UINT64_MAX, 0));
    // Delivers in one direction only, so any new file data comes from the source handling this
    // request. scheduleWriteMsg returns early while its output is pending, unless the parameter is
    // set.
    FtLoopback::deliver(loop.b, loop.a);
    EXPECT_EQ(sent[kFileData] > before, prioritise);
    loop.pump();
  }
  Extension::prioritiseParam().setParam("0", 100);
}

// Messages from a connection that may not share change nothing.
TEST(FtLoopbackTransfer, NotAllowedIgnored) {
  FtLoopback loop;
  // The advertisement still arrives, but allowedDownload gives null, so processShareCtrl returns
  // before it records the share or asks for its listing. That is why the writer's order stays
  // empty.
  loop.b.ext.allowed = false;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(std::make_unique<MemFileProxy>("f.txt", "x"));
  loop.share(std::move(files));
  loop.pump();
  EXPECT_TRUE(loop.listing().empty());
  EXPECT_TRUE(loop.b.conn.writer.order.empty());
}

}  // namespace
}  // namespace ft::test
