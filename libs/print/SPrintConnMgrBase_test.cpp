#include "libs/print/SPrintConnMgrBase.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/MsgTypes.h"
#include "libs/print/PrintProxyUnixFile.h"
#include "libs/print/PrintTestShares_test.h"

namespace print {
namespace {

using ft::test::FtLoopback;
using ft::test::MemFileProxy;
using ft::test::MemStream;
using test::downloadedShare;
using test::printerIni;

// The queue side: records the printers it is given and serves job files
// the way the real one does, removing them when their share goes.
struct FakePrinting : SPrintConnMgrBase {
  FakePrinting(ft::Extension* ext, plat::BoolParameter* allow, UserSettingsCallback* cb)
      : SPrintConnMgrBase(ext, allow, cb) {
    formats = {"PDF", "ZRLE", "PS"};
  }
  std::unique_ptr<ft::FileProxy> createFileProxy(const char* path) override {
    const char* slash = strrchr(path, '/');
    return std::make_unique<PrintProxyUnixFile>(path, slash ? slash + 1 : path);
  }
  std::string addPrinter(SharedPrinter* p) override {
    added.push_back(p->name + ":" + p->format.value_or("none"));
    p->cupsName = "q_" + p->name;
    return {};
  }
  void removePrinter(SharedPrinter* p) override { removed.push_back(p->name); }
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

// The viewer's downloads, remembering the flags of each advertised share.
struct ViewerDownloads : ft::DownloadManager {
  using ft::DownloadManager::DownloadManager;
  void shareAdvertised(uint32_t share, uint32_t flags) override {
    adverts->emplace_back(share, flags);
    ft::DownloadManager::shareAdvertised(share, flags);
  }
  std::vector<std::pair<uint32_t, uint32_t>>* adverts = nullptr;
};

struct ViewerConnMgr : ft::test::LoopConnectionManager {
  ft::DownloadManager* createDownloadManager(ft::Extension* ext, rfb::Connection* conn) override {
    auto* d = new ViewerDownloads(ext, conn);
    d->adverts = &adverts;
    return d;
  }
  std::vector<std::pair<uint32_t, uint32_t>> adverts;
};

const char* const kInfoText = "[TVQPrinterInfo]\nRealPrinterName=Office\n";

// The viewer (side a) shares its printers; the server (side b) runs the
// printing manager and sends the finished jobs back.
class SharedPrinters : public ::testing::Test {
 protected:
  SharedPrinters() { loop.a.ext.setConnectionManager(&viewerMgr); }
  ~SharedPrinters() override {
    loop.b.ext.removeConnection(&loop.b.conn);
    loop.b.ext.removeConnection(&second);
  }

  uint32_t sharePrinter(const std::string& ini, uint32_t flags = 0x80,
                        const char* name = "office.ini") {
    std::vector<std::unique_ptr<ft::FileProxy>> files;
    files.push_back(std::make_unique<MemFileProxy>(name, ini));
    uint32_t seq = loop.share(std::move(files), flags);
    loop.pump();
    return seq;
  }
  // A job for queue `device` with one PDF file; returns the description.
  std::string writeJob(const std::string& tag, const std::string& device = "q_office.ini") {
    std::string pdf = dir.write(tag + ".pdf", "%PDF " + tag);
    return dir.write(tag + ".ini",
                     "[Device]\nDeviceName=" + device + "\n[PDF]\nFile1=" + pdf + "\n");
  }
  std::vector<std::string> viewerListing() { return test::currentListing(loop.a.ext); }
  std::string fetch(uint32_t seq, uint32_t index, const char* name) {
    MemStream sink;
    loop.a.down()->addStream({seq, index}, &sink);
    loop.a.down()->requestFile({seq, index}, name, 0, UINT64_MAX);
    loop.a.ext.scheduleWriteMsg(&loop.a.conn);
    loop.pump();
    return sink.received;
  }
  uint32_t lastAdvert() { return viewerMgr.adverts.back().first; }

  plat::FileTestDir dir;
  ViewerConnMgr viewerMgr;
  FtLoopback loop;
  FakePrinting printing{&loop.b.ext, nullptr, nullptr};
  // A second viewer's connection to the server.
  ft::test::LoopConnection second;
};

TEST_F(SharedPrinters, PrinterShareMakesOnePrinterInTheChosenFormat) {
  // Two descriptions in one share: the second is a duplicate by sequence.
  std::vector<std::unique_ptr<ft::FileProxy>> files;
  files.push_back(std::make_unique<MemFileProxy>("office.ini", printerIni("1.5", "PS,PDF")));
  files.push_back(std::make_unique<MemFileProxy>("lab.ini", printerIni("1.0", "PS")));
  uint32_t seq = loop.share(std::move(files), 0x80);
  loop.pump();
  ASSERT_EQ(printing.added, (std::vector<std::string>{"office.ini:PDF"}));
  const SharedPrinter& p = *printing.getPrinters().front();
  EXPECT_EQ(p.seq, seq);
  EXPECT_EQ(p.connection, &loop.b.conn);
  EXPECT_EQ(p.infoText, std::string(kInfoText));
}

TEST_F(SharedPrinters, FormatIsTheServersFirstChoiceThatThePrinterOffers) {
  const std::pair<const char*, const char*> cases[] = {
      {"PS,ZRLE", "ZRLE"}, {"PDF,PS", "PDF"}, {"PS", "PS"}, {"XPS,PCL", "none"}};
  std::vector<std::string> want;
  for (auto [offered, chosen] : cases) {
    sharePrinter(printerIni("1.0", offered));
    want.push_back(std::string("office.ini:") + chosen);
  }
  // Each new share withdrew the printer of the one before.
  EXPECT_EQ(printing.added, want);
  EXPECT_EQ(printing.removed.size(), 3u);
}

TEST_F(SharedPrinters, SharesThatAreNotPrintersOrOfAnotherVersionMakeNone) {
  struct Case {
    const char* what;
    std::string ini;
    uint32_t flags;
  };
  const Case cases[] = {{"no printer flag", printerIni("1.0", "PDF"), 0x00},
                        {"version 2", printerIni("2.0", "PDF"), 0x80},
                        {"no version", "[Printer]\nPrintFormats=PDF\n", 0x80}};
  for (const Case& c : cases) {
    sharePrinter(c.ini, c.flags);
    EXPECT_TRUE(printing.added.empty()) << c.what;
  }
}

TEST_F(SharedPrinters, JobGoesBackWithPrinterInfoAndItsFilesGoWhenReleased) {
  sharePrinter(printerIni("1.0", "PDF"));
  size_t advertsBefore = viewerMgr.adverts.size();
  std::string first = writeJob("one");
  std::string firstBytes = plat::FileTestDir::read(first);
  // The backend's file is never written: it may not be the server's to write.
  std::string kept = dir / "one.kept";
  ASSERT_EQ(link(first.c_str(), kept.c_str()), 0);
  printing.sharePrintJob(first.c_str());
  loop.pump();
  EXPECT_EQ(plat::FileTestDir::read(kept), firstBytes);
  ASSERT_EQ(viewerMgr.adverts.size(), advertsBefore + 1);
  EXPECT_EQ(viewerMgr.adverts.back().second, 0x40u);
  uint32_t seq1 = lastAdvert();
  ASSERT_EQ(viewerListing(), (std::vector<std::string>{"one.ini", "one.pdf"}));
  EXPECT_EQ(fetch(seq1, 0, "one.ini"), firstBytes + kInfoText);
  EXPECT_EQ(fetch(seq1, 1, "one.pdf"), "%PDF one");

  // A second job: both reach the viewer and both can be fetched.
  std::string second = writeJob("two");
  std::string secondBytes = plat::FileTestDir::read(second);
  printing.sharePrintJob(second.c_str());
  loop.pump();
  uint32_t seq2 = lastAdvert();
  EXPECT_NE(seq2, seq1);
  EXPECT_EQ(fetch(seq2, 0, "two.ini"), secondBytes + kInfoText);
  EXPECT_EQ(fetch(seq2, 1, "two.pdf"), "%PDF two");

  // Released by the viewer, a job's files go at once, the last job's too:
  // no other viewer will ask for them.
  loop.a.down()->addPendingRelease(seq1);
  loop.a.down()->writePendingReleases();
  loop.pump();
  EXPECT_FALSE(ft::test::exists(first));
  EXPECT_FALSE(ft::test::exists(dir / "one.pdf"));
  EXPECT_TRUE(ft::test::exists(dir / "two.pdf"));
  loop.a.down()->addPendingRelease(seq2);
  loop.a.down()->writePendingReleases();
  loop.pump();
  EXPECT_FALSE(ft::test::exists(dir / "two.pdf"));
}

TEST_F(SharedPrinters, JobForNoKnownPrinterIsLoggedAndItsFilesGo) {
  sharePrinter(printerIni("1.0", "PDF"));
  size_t advertsBefore = viewerMgr.adverts.size();
  os::TestLogCapture::Route route("SPrintConnMgrBase:oscap:100");
  // Nobody would ever fetch these; kept, they would fill the spool.
  std::string job = writeJob("lost", "q_nowhere");
  printing.sharePrintJob(job.c_str());
  EXPECT_FALSE(ft::test::exists(job));
  EXPECT_FALSE(ft::test::exists(dir / "lost.pdf"));
  EXPECT_EQ(os::TestLogCapture::instance().count("reaches no viewer"), 1);
  // A description that cannot be read is refused without harm.
  printing.sharePrintJob((dir / "missing.ini").c_str());
  loop.pump();
  EXPECT_EQ(viewerMgr.adverts.size(), advertsBefore);
}

TEST_F(SharedPrinters, JobsForTwoViewersReachEachItsOwn) {
  sharePrinter(printerIni("1.0", "PDF"));
  // The second viewer shares its printer under the same sequence number.
  loop.b.ext.peerExtensionEnabled(&second, "FileTransfer", true);
  PrintShare share = downloadedShare("lab.ini", printerIni("1.0", "PDF"));
  uint32_t seq1 = printing.getPrinters().front()->seq;
  printing.printersDownloaded(&second, seq1, share);
  ASSERT_EQ(printing.added.size(), 2u);

  std::string mine = writeJob("mine");
  printing.sharePrintJob(mine.c_str());
  loop.pump();
  uint32_t seq = lastAdvert();
  int secondShares = second.writer.types[ft::kShareCtrl];
  printing.sharePrintJob(writeJob("theirs", "q_lab.ini").c_str());
  loop.pump();
  // The second viewer hears of its job; the first still fetches its own.
  EXPECT_GT(second.writer.types[ft::kShareCtrl], secondShares);
  EXPECT_EQ(lastAdvert(), seq);
  EXPECT_EQ(fetch(seq, 1, "mine.pdf"), "%PDF mine");

  // The second viewer withdraws its printer, under the sequence number the
  // first one uses too, and goes: only its printer and its job's files go.
  printing.shareWithdrawn(&second, seq1);
  EXPECT_EQ(printing.removed, (std::vector<std::string>{"lab.ini"}));
  loop.b.ext.removeConnection(&second);
  EXPECT_EQ(printing.getPrinters().size(), 1u);
  EXPECT_FALSE(ft::test::exists(dir / "theirs.pdf"));
  EXPECT_TRUE(ft::test::exists(dir / "mine.pdf"));
}

TEST_F(SharedPrinters, WithdrawnPrinterShareDropsThePrinter) {
  uint32_t seq = sharePrinter(printerIni("1.0", "PDF"));
  ASSERT_EQ(printing.getPrinters().size(), 1u);
  loop.a.up()->withdrawShare(&loop.a.conn, seq);
  loop.a.ext.scheduleWriteMsg(&loop.a.conn);
  loop.pump();
  EXPECT_EQ(printing.removed, (std::vector<std::string>{"office.ini"}));
  EXPECT_TRUE(printing.getPrinters().empty());
}

struct Settings : UserSettingsCallback {
  void setDefaultPrinter(const char* name) override { told.emplace_back(name ? name : "none"); }
  std::vector<std::string> told;
};

TEST_F(SharedPrinters, DefaultPrinterIsTheFirstThatAsksUnlessNotAllowed) {
  Settings settings;
  plat::BoolParameter& allow = allowChangeDefaultPrinterParam();
  {
    FakePrinting mgr(&loop.b.ext, &allow, &settings);
    mgr.updateDefaultPrinter(nullptr);
    for (auto [name, makeDefault] : {std::pair{"a.ini", 0}, std::pair{"b.ini", 1}}) {
      PrintShare share = downloadedShare(name, printerIni("1.0", "PDF", makeDefault));
      mgr.printersDownloaded(&loop.b.conn, makeDefault + 10, share);
    }
    mgr.updateDefaultPrinter(nullptr);
    mgr.updateDefaultPrinter("q_b.ini");
    allow.setParam("0", plat::kPriorityPreference);
    mgr.updateDefaultPrinter(nullptr);
    allow.unsetParam(plat::kPriorityPreference, false);
  }
  EXPECT_EQ(settings.told, (std::vector<std::string>{"none", "q_b.ini", "none", "none"}));
  // Back to the fixture's manager.
  loop.b.ext.setConnectionManager(&printing);
}

// Debug copies go into a fresh private directory; a link planted at the
// name a fixed scheme would use is never followed.
TEST(PrintDebugCopies, FreshPrivateDirectoryAndPlantedLinkNotFollowed) {
  plat::FileTestDir tmp;
  plat::FileTestDir victim;
  ASSERT_TRUE(tmp.ok() && victim.ok());
  std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  ASSERT_EQ(symlink(victim.path().c_str(), (tmp / "tvqprint_debug_job").c_str()), 0);
  std::string src = tmp.write(".job.ini", "job bytes");

  FtLoopback loop;
  {
    FakePrinting mgr(&loop.b.ext, nullptr, nullptr);
    mgr.backupForDebug(src.c_str(), "job", true);
    std::string first = mgr.debugDirFor("job");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, tmp / "tvqprint_debug_job");
    EXPECT_EQ(plat::FileTestDir::mode(first), 0700u);
    EXPECT_EQ(plat::FileTestDir::read(first + "/_job.ini"), "job bytes");

    // The next copy of the kind replaces the last one.
    mgr.backupForDebug(src.c_str(), "job", true);
    EXPECT_NE(mgr.debugDirFor("job"), first);
    EXPECT_FALSE(ft::test::exists(first));
    // A file that cannot be read is logged, not thrown.
    mgr.backupForDebug((tmp / "missing").c_str(), "job", true);
    loop.b.ext.removeConnection(&loop.b.conn);
  }
  struct stat st {};
  ASSERT_EQ(lstat((tmp / "tvqprint_debug_job").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(ft::test::exists(victim / "_job.ini"));
  if (saved.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace print
