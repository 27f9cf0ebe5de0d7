#include "libs/print/PrintDownloadMgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/MsgTypes.h"
#include "libs/print/PrintProxyUnixFile.h"

namespace print {
namespace {

using ft::test::FtLoopback;
using ft::test::MemFileProxy;

// Plays the printing manager: keeps what each handed-over share held.
struct Printers : PrintDownloadCallback {
  struct Got {
    uint32_t seq;
    uint32_t flags;
    std::vector<std::string> names;
    std::vector<std::string> bytes;
    std::vector<unsigned> modes;
    std::vector<std::string> paths;
  };
  bool progress(rfb::Connection*, uint64_t done, uint64_t total) override {
    progressSeen.emplace_back(done, total);
    return stopAt == 0 || done < stopAt;
  }
  void printersDownloaded(rfb::Connection*, uint32_t seq, PrintShare& share) override {
    Got g{seq, share.flags, {}, {}, {}, {}};
    for (const PrintShareFile& f : share.entries) {
      g.names.emplace_back(f.name.c_str());
      g.bytes.push_back(ft::test::readFile(f.tempFile->path()));
      struct stat st {};
      stat(f.tempFile->path(), &st);
      g.modes.push_back(st.st_mode & 07777);
      g.paths.emplace_back(f.tempFile->path());
    }
    got.push_back(g);
  }
  void shareWithdrawn(rfb::Connection*, uint32_t seq) override { withdrawn.push_back(seq); }

  std::vector<Got> got;
  std::vector<uint32_t> withdrawn;
  std::vector<std::pair<uint64_t, uint64_t>> progressSeen;
  // Progress at or past this many bytes asks the download to stop.
  uint64_t stopAt = 0;
};

struct PrintConnectionManager : ft::test::LoopConnectionManager {
  explicit PrintConnectionManager(PrintDownloadCallback* cb) : cb(cb) {}
  ft::DownloadManager* createDownloadManager(ft::Extension* ext, rfb::Connection* conn) override {
    return new PrintDownloadMgr(ext, conn, cb);
  }
  PrintDownloadCallback* cb;
};

using Files = std::vector<std::pair<std::string, std::string>>;

// The viewer (side a) shares printer descriptions; the server (side b)
// downloads them through its print manager.
class PrintDownloads : public ::testing::Test {
 protected:
  PrintDownloads() { loop.b.ext.setConnectionManager(&connMgr); }

  uint32_t share(const Files& files, uint32_t flags = 0) {
    std::vector<std::unique_ptr<ft::FileProxy>> proxies;
    for (const auto& [name, bytes] : files)
      proxies.push_back(std::make_unique<MemFileProxy>(name.c_str(), bytes));
    return loop.share(std::move(proxies), flags);
  }
  // Rounds until the first progress of a download, so that more shares
  // queue behind it.
  void stepUntilDownloading() {
    size_t before = printers.progressSeen.size();
    while (printers.progressSeen.size() == before) ASSERT_TRUE(loop.step());
  }
  // Rounds until the listing of a share has joined the queue.
  void stepUntilQueued(size_t n) {
    while (mgr()->sharesQueued() < n) ASSERT_TRUE(loop.step());
  }
  PrintDownloadMgr* mgr() { return static_cast<PrintDownloadMgr*>(loop.b.down()); }
  int releases() { return loop.b.conn.writer.types[ft::kReleaseShare]; }
  int requests() { return loop.b.conn.writer.types[ft::kReqFile]; }

  Printers printers;
  PrintConnectionManager connMgr{&printers};
  FtLoopback loop;
};

// Three files far larger than one message, so that each takes many rounds.
const Files kThree = {{"a.ini", std::string(40000, 'a')},
                      {"b.ppd", std::string(50000, 'b')},
                      {"c.ini", std::string(30000, 'c')}};

TEST_F(PrintDownloads, SharesDownloadWholeAndInOrder) {
  // Little room on the viewer's wire: a file takes several rounds.
  loop.a.conn.out.room = 20000;
  uint32_t first = share(kThree, 0x5);
  stepUntilDownloading();
  // Two more shares complete while the first still downloads.
  uint32_t second = share({{"two.ini", "[printer]\nname=two\n"}});
  stepUntilQueued(2);
  uint32_t third = share({{"three.ini", "[printer]\nname=three\n"}});
  stepUntilQueued(3);
  loop.pump();

  ASSERT_EQ(printers.got.size(), 3u);
  EXPECT_EQ(printers.got[0].seq, first);
  EXPECT_EQ(printers.got[0].flags, 0x5u);
  EXPECT_EQ(printers.got[0].names, (std::vector<std::string>{"a.ini", "b.ppd", "c.ini"}));
  for (size_t i = 0; i < kThree.size(); i++) {
    EXPECT_TRUE(printers.got[0].bytes[i] == kThree[i].second) << kThree[i].first;
    EXPECT_EQ(printers.got[0].modes[i], 0600u);
  }
  EXPECT_EQ(printers.got[1].seq, second);
  EXPECT_EQ(printers.got[1].bytes, (std::vector<std::string>{"[printer]\nname=two\n"}));
  EXPECT_EQ(printers.got[2].seq, third);
  // Progress counts up over the whole share.
  uint64_t total = 40000 + 50000 + 30000;
  EXPECT_EQ(printers.progressSeen.front().second, total);
  EXPECT_EQ(printers.progressSeen[printers.progressSeen.size() - 3],
            (std::pair<uint64_t, uint64_t>{total, total}));
  // One request per file, each share released once handed over, and the
  // temporary files gone with it.
  EXPECT_EQ(requests(), 5);
  EXPECT_EQ(releases(), 3);
  for (const auto& g : printers.got)
    for (const auto& p : g.paths) EXPECT_FALSE(ft::test::exists(p)) << p;
  EXPECT_EQ(mgr()->sharesQueued(), 0u);
  EXPECT_EQ(mgr()->getState(), PrintDownloadMgr::kIdle);
  // A printing share never becomes the share the extension publishes.
  EXPECT_TRUE(loop.listing().empty());
  // Each new advertisement withdrew the one before.
  EXPECT_EQ(printers.withdrawn, (std::vector<uint32_t>{first, second}));
}

TEST_F(PrintDownloads, EmptyShareIsReleasedAndDoesNotBlockTheNext) {
  uint32_t empty = share({});
  loop.pump();
  EXPECT_EQ(releases(), 1);
  EXPECT_EQ(mgr()->sharesQueued(), 0u);
  EXPECT_TRUE(printers.got.empty());

  uint32_t next = share({{"p.ini", "printer"}});
  loop.pump();
  ASSERT_EQ(printers.got.size(), 1u);
  EXPECT_NE(next, empty);
  EXPECT_EQ(printers.got[0].seq, next);
  EXPECT_EQ(printers.got[0].bytes, (std::vector<std::string>{"printer"}));
  EXPECT_EQ(releases(), 2);
}

// A download cut short, by the printing manager or by a source that ends
// early, drops its share and goes on with the next queued one.
TEST_F(PrintDownloads, StoppedDownloadDropsItsShareAndTheNextStarts) {
  printers.stopAt = 20000;
  share(kThree);
  stepUntilDownloading();
  uint32_t next = share({{"next.ini", "next"}});
  loop.pump();
  ASSERT_EQ(printers.got.size(), 1u);
  EXPECT_EQ(printers.got[0].seq, next);
  EXPECT_EQ(printers.got[0].bytes, (std::vector<std::string>{"next"}));
  EXPECT_EQ(releases(), 2);
  EXPECT_EQ(loop.b.conn.writer.types[ft::kAbortFile], 1);
  EXPECT_EQ(mgr()->sharesQueued(), 0u);
  EXPECT_EQ(mgr()->getState(), PrintDownloadMgr::kIdle);
}

// A file listed larger than it turns out to be.
class ShortFileProxy : public MemFileProxy {
 public:
  ShortFileProxy(const char* name, std::string bytes, uint64_t listed)
      : MemFileProxy(name, std::move(bytes)) {
    size = listed;
  }
};

TEST_F(PrintDownloads, ShortFileCancelsItsShareAndTheNextStarts) {
  std::vector<std::unique_ptr<ft::FileProxy>> files;
  files.push_back(std::make_unique<ShortFileProxy>("short.ini", std::string(60, 's'), 100));
  loop.share(std::move(files));
  loop.pump();
  EXPECT_TRUE(printers.got.empty());
  EXPECT_EQ(releases(), 1);
  EXPECT_EQ(mgr()->getState(), PrintDownloadMgr::kIdle);

  uint32_t next = share({{"ok.ini", "ok"}});
  loop.pump();
  ASSERT_EQ(printers.got.size(), 1u);
  EXPECT_EQ(printers.got[0].seq, next);
  EXPECT_EQ(releases(), 2);
}

TEST_F(PrintDownloads, ConnectionGoingMidDownloadCallsNothingBack) {
  share(kThree);
  stepUntilDownloading();
  ASSERT_EQ(mgr()->getState(), PrintDownloadMgr::kDownloading);
  loop.b.ext.removeConnection(&loop.b.conn);
  EXPECT_TRUE(printers.got.empty());
  EXPECT_EQ(loop.b.mgr.releases, 0);
  EXPECT_EQ(connMgr.releases, 1);
}

// A finished job goes back to the viewer; its file goes once the viewer has
// released the share and the next one replaces it.
TEST(PrintProxyUnixFile, ServesJobFileAndDeletesItWhenReleased) {
  std::string job;
  {
    plat::TempFile t("tvqjobtest");
    t.setRemoveOnClose(false);
    job = t.path();
    fputs("%!PS job bytes", t);
  }
  FtLoopback loop;
  std::vector<std::unique_ptr<ft::FileProxy>> files;
  files.push_back(std::make_unique<PrintProxyUnixFile>(job.c_str(), "job.ps"));
  uint32_t seq = loop.share(std::move(files));
  loop.pump();
  ASSERT_EQ(loop.listing(), (std::vector<std::string>{"job.ps"}));

  ft::test::MemStream sink;
  loop.request(&sink, {seq, 0}, "job.ps");
  loop.pump();
  EXPECT_EQ(sink.received, "%!PS job bytes");
  EXPECT_TRUE(ft::test::exists(job));

  loop.b.down()->addPendingRelease(seq);
  loop.b.down()->writePendingReleases();
  loop.pump();
  loop.shareOne("next", "x");
  EXPECT_FALSE(ft::test::exists(job));
}

}  // namespace
}  // namespace print
