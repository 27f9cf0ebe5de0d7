/*
 * Tests printing at three levels: the client fed single messages, the whole viewer against a
 * scripted server, and the options and description files alone. The job tests hand server messages
 * to client->handle, collect the client's answers with take and compare both the reported text and
 * the files on disk. A job runs through a fixed exchange: offer, listing request, listing, one
 * file request after another, release. The fixture's folder serves as the jobs folder or holds it.
 */
#include "tools/refviewer/PrintOptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "tools/refviewer/FtClientFixture_test.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/ViewerCommand.h"

namespace refviewer {
namespace {

namespace fs = std::filesystem;
using namespace fttest;

const std::string kPrinting = ftmsg::kPrintingExtensionName;

Wire printingMsg(const std::string& payload) {
  return extensionMsg(payload, kPrinting);
}

// Fetching the server's print jobs message by message.
class PrintJobsTest : public FtClientFixture {
 protected:
  // Sets no printers and no job limit, so the client only fetches and does not finish by itself.
  // The window of 65536 bytes is above the largest file fed to these clients, 3000 bytes.
  void makeJobs() {
    FtOptions o;
    o.extension = kPrinting;
    o.jobsDir = dir;
    o.window = 1 << 16;
    make(o);
  }
  // The types of what was sent, and of which share.
  std::vector<std::pair<uint32_t, uint32_t>> kinds(const std::vector<FtMsg>& msgs) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // A file request (4) carries its share inside the file id, other messages in their own share
    // field; taking the wrong one would compare an unrelated number.
    for (const FtMsg& m : msgs) out.push_back({m.type, m.type == 4 ? m.id.share : m.share});
    return out;
  }
};

// Offers jobs 7 and 9 but completes the listing of 9 first, which separates the two orders: files
// are fetched as listings complete, while folders are numbered as jobs were offered.
TEST_F(PrintJobsTest, EveryJobShareIsListedAtOnceFetchedIntoItsOwnFolderAndReleased) {
  makeJobs();
  // The server lists only its newest share: both are asked for before
  // either listing is there. Shares without the job flag are not jobs.
  client->handle(ftwire::shareCtrl(7, false, ftmsg::kPrintJobShare));
  client->handle(ftwire::shareCtrl(9, false, ftmsg::kPrintJobShare));
  client->handle(ftwire::shareCtrl(11, false, 0));
  client->handle(ftwire::shareCtrl(12, false, ftmsg::kPrinterShare));
  EXPECT_EQ(kinds(take()), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 7}, {2, 9}}));

  std::string pdf = pattern(3000, 4), second = "%PDF-1.4 second\n";
  client->handle(ftwire::shareData(9, {fileEntry("9.ini", 20), fileEntry("9-1.pdf", 16)}));
  // An empty listing message ends a share's listing; until then more entries could follow.
  client->handle(ftwire::shareData(9, {}));
  client->handle(ftwire::shareData(7, {fileEntry("7.ini", 20), fileEntry("7-1.pdf", 3000)}));
  client->handle(ftwire::shareData(7, {}));
  std::vector<FtMsg> m = take();
  // One request only, although both listings are complete by now: files are fetched one at a time,
  // across shares too.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].relName, "9.ini");
  client->handle(ftwire::fileData(m[0].id, "[Device]\nDeviceName=", 20));
  // A data message without bytes marks the end of the file. The 20 bytes before it match the
  // listed size, but the next request goes out only after this one.
  client->handle(ftwire::fileData(m[0].id, nullptr, 0));
  m = take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].relName, "9-1.pdf");
  client->handle(ftwire::fileData(m[0].id, second.data(), uint16_t(second.size())));
  client->handle(ftwire::fileData(m[0].id, nullptr, 0));
  m = take();
  // The end of the last file of job 9 brings two messages, in this order: the release of share 9,
  // then the first request for job 7.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].type, ftmsg::kReleaseShare);
  EXPECT_EQ(m[0].share, 9u);
  EXPECT_EQ(m[1].relName, "7.ini");
  client->handle(ftwire::fileData(m[1].id, "[Device]\nDeviceName=", 20));
  client->handle(ftwire::fileData(m[1].id, nullptr, 0));
  m = take();
  ASSERT_EQ(m.size(), 1u);
  client->handle(ftwire::fileData(m[0].id, pdf.data(), 3000));
  client->handle(ftwire::fileData(m[0].id, nullptr, 0));
  m = take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, ftmsg::kReleaseShare);
  EXPECT_EQ(m[0].share, 7u);

  // Numbered in the order the jobs were offered.
  EXPECT_EQ(readFile(dir + "/1/7-1.pdf"), pdf);
  EXPECT_EQ(readFile(dir + "/2/9-1.pdf"), second);
  EXPECT_EQ(readFile(dir + "/1/7.ini"), "[Device]\nDeviceName=");
  // Without a job limit the client keeps waiting for further jobs, yet it counts as successful
  // because nothing failed.
  EXPECT_FALSE(client->done());
  // All four shares are reported as advertised, but only the two print jobs lead to fetches.
  EXPECT_EQ(output(),
            "Advertised 7\nAdvertised 9\nAdvertised 11\nAdvertised 12\n"
            "Fetched 2/9.ini 20\nFetched 2/9-1.pdf 16\nprint job 2: 9.ini 9-1.pdf\n"
            "Fetched 1/7.ini 20\nFetched 1/7-1.pdf 3000\nprint job 1: 7.ini 7-1.pdf\n");
  EXPECT_TRUE(client->succeeded());
}

// A job that cannot arrive whole is reported, never printed as a job, and
// still released so that the server drops its files; the next job is
// fetched as usual.
TEST_F(PrintJobsTest, AJobThatCannotArriveWholeIsReleasedAndTheNextOneStillArrives) {
  struct Case {
    const char* what;
    std::vector<FtEntry> listing;
    // After the listing, with the id of the first file requested (none:
    // nothing is requested).
    std::function<void(FtClient&, FtFileId)> then;
    const char* error;
  };
  // For listings that are refused for a name: no file data has to follow for the job to fail.
  auto nothing = [](FtClient&, FtFileId) {};
  std::vector<Case> cases = {
      {"a name leaving the folder",
       {fileEntry("j.ini", 3), fileEntry("../escape.pdf", 3)},
       nothing,
       "FileError: unsafe name \"../escape.pdf\" refused\n"},
      {"an absolute name", {fileEntry("/tmp/x.pdf", 3)}, nothing, "unsafe name"},
      {"an error from the source",
       {fileEntry("j.ini", 3), fileEntry("j.pdf", 3)},
       [](FtClient& c, FtFileId id) {
         // All three listed bytes arrive, but no end marker, so the file is still incomplete when
         // the error comes.
         c.handle(ftwire::fileData(id, "abc", 3));
         c.handle(ftwire::fileError(id, "read failed"));
       },
       "FileError: read failed\n"},
      {"withdrawn part way",
       {fileEntry("j.ini", 3), fileEntry("j.pdf", 3)},
       [](FtClient& c, FtFileId id) {
         // Two of three bytes are there when the share is withdrawn, which leaves a partial file
         // to clean up.
         c.handle(ftwire::fileData(id, "ab", 2));
         c.handle(ftwire::shareCtrl(id.share, true, 0));
       },
       "FileError: 1/j.ini: withdrawn by source\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets an empty folder and a new client, whose job numbers start at 1 again;
    // leftovers of the case before would be in the way.
    fs::remove_all(dir);
    ASSERT_TRUE(fs::create_directory(dir));
    makeJobs();
    client->handle(ftwire::shareCtrl(3, false, ftmsg::kPrintJobShare));
    client->handle(ftwire::shareData(3, c.listing));
    client->handle(ftwire::shareData(3, {}));
    std::vector<FtMsg> m = take();
    FtFileId first;
    // Share 0 means "none found yet", which works because the job here is share 3. Only the first
    // request is kept.
    for (const FtMsg& x : m)
      if (x.type == ftmsg::kReqFile && first.share == 0) first = x.id;
    c.then(*client, first);
    std::vector<FtMsg> more = take();
    // Joined with the earlier messages because the release may go out at the listing or only after
    // the case's own step.
    m.insert(m.end(), more.begin(), more.end());
    // Only the first file is ever asked for.
    EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const FtMsg& x) { return x.type == 4; }),
              first.share ? 1 : 0);
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const FtMsg& x) {
      return x.type == ftmsg::kReleaseShare && x.share == 3;
    }));
    // Searched for as a part of the output, since some cases give only a piece of the message.
    EXPECT_NE(output().find(c.error), std::string::npos) << output();
    EXPECT_EQ(output().find("print job"), std::string::npos) << output();
    EXPECT_FALSE(client->succeeded());
    // Nothing of it is left but its empty folder, and nothing outside.
    EXPECT_FALSE(fs::exists(dir + "/escape.pdf"));
    // A file of this name may exist on the machine for other reasons, so only one with the listed
    // size of 3 bytes counts as an escape.
    EXPECT_FALSE(fs::exists("/tmp/x.pdf") && fs::file_size("/tmp/x.pdf") == 3);
    EXPECT_TRUE(!fs::exists(dir + "/1") || fs::is_empty(dir + "/1"));

    client->handle(ftwire::shareCtrl(4, false, ftmsg::kPrintJobShare));
    client->handle(ftwire::shareData(4, {fileEntry("k.pdf", 2)}));
    client->handle(ftwire::shareData(4, {}));
    m = take();
    ASSERT_FALSE(m.empty());
    // The request for the listing of share 4 comes earlier in the same batch, so the file request
    // is the last message.
    ASSERT_EQ(m.back().type, ftmsg::kReqFile);
    client->handle(ftwire::fileData(m.back().id, "ok", 2));
    client->handle(ftwire::fileData(m.back().id, nullptr, 0));
    // Number 2, because the failed job keeps number 1 and its number is not given out again.
    EXPECT_NE(output().find("print job 2: k.pdf\n"), std::string::npos) << output();
    EXPECT_EQ(readFile(dir + "/2/k.pdf"), "ok");
    // The client goes before the stream it reports to. Then the stream is closed and its buffer
    // freed, which open_memstream leaves to the caller. The next case needs empty output: the
    // "print job 2" line of this one would fail its check that no job was reported.
    client.reset();
    fclose(out);
    free(outBuf);
    outBuf = nullptr;
    outLen = 0;
    out = open_memstream(&outBuf, &outLen);
  }
}

// A folder left from an earlier run is not written into over its files.
TEST_F(PrintJobsTest, AnExistingFileOfTheJobsFolderIsKept) {
  // The first job of a run gets folder 1, so this file has exactly the path that the fetched one
  // would take.
  ASSERT_TRUE(fs::create_directory(dir + "/1"));
  writeFile(dir + "/1/j.pdf", "older");
  makeJobs();
  client->handle(ftwire::shareCtrl(3, false, ftmsg::kPrintJobShare));
  client->handle(ftwire::shareData(3, {fileEntry("j.pdf", 3)}));
  client->handle(ftwire::shareData(3, {}));
  std::vector<FtMsg> m = take();
  // Just the listing request and the release: the clash is found before any file is asked for.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].type, ftmsg::kReleaseShare);
  EXPECT_EQ(readFile(dir + "/1/j.pdf"), "older");
  EXPECT_EQ(output().find("print job"), std::string::npos) << output();
}

// The whole program against a scripted server: the printers' share with
// its golden bytes, the description served, then one job fetched, after
// which -printjobs 1 ends the run.
TEST_F(PrintJobsTest, ViewerRunSharesItsPrintersAndFetchesAJob) {
  std::string jobs = dir + "/jobs";
  ASSERT_TRUE(fs::create_directory(jobs));
  // 9 bytes of header and 20000 of pattern make the 20009 that the listing announces.
  std::string pdf = "%PDF-1.4\n" + pattern(20000, 2);
  // Everything the server will ever say is queued before the viewer starts, so the order of these
  // lines is the order in which the viewer reads them.
  Wire s;
  s.text("RFB 004.001\n").u8(1).u8(1).u32(0);
  s.frame(Wire().u16(16).u16(2).u16(1).rgb888().str8("desk"));
  s.frame(Wire().u16(17).str8(kPrinting).u8(1));
  // The server's half of sharing printers: it asks for the listing of share 1, then for files 1
  // and 2, numbered in the order of the -printer options, and releases the share.
  s.append(printingMsg(ftwire::reqShare(1, "", 0)));
  s.append(printingMsg(ftwire::reqFile("Office Laser", {1, 1}, 1 << 20, 0, ftmsg::kNoEnd, 0)));
  s.append(printingMsg(ftwire::reqFile("Label", {1, 2}, 1 << 20, 0, ftmsg::kNoEnd, 0)));
  s.append(printingMsg(ftwire::releaseShare(1)));
  s.append(printingMsg(ftwire::shareCtrl(5, false, ftmsg::kPrintJobShare)));
  s.append(printingMsg(ftwire::shareData(5, {fileEntry("5.ini", 6), fileEntry("5.pdf", 20009)})));
  s.append(printingMsg(ftwire::shareData(5, {})));
  s.append(printingMsg(ftwire::fileData({5, 1}, "[x]\nA=", 6)));
  s.append(printingMsg(ftwire::fileData({5, 1}, nullptr, 0)));
  // Sends 10000, 10000 and 9 bytes. One message could hold at most 65535, as its length is a
  // uint16_t.
  for (size_t at = 0; at < pdf.size(); at += 10000) {
    uint16_t n = uint16_t(std::min<size_t>(10000, pdf.size() - at));
    s.append(printingMsg(ftwire::fileData({5, 2}, pdf.data() + at, n)));
  }
  s.append(printingMsg(ftwire::fileData({5, 2}, nullptr, 0)));
  ScriptedServer server;
  server.send(s);
  ViewerCommand c;
  std::string error;
  std::vector<const char*> args = {
      "refviewer",    "-printer",  "Office Laser", "-printer",   "Label", "-printdefault",
      "Office Laser", "-printdir", jobs.c_str(),   "-printjobs", "1",     "-timeout",
      "20000",        "h:1"};
  ASSERT_TRUE(c.parse(int(args.size()), args.data(), &error)) << error;
  // Both stream arguments are the same, so output() sees everything printed. Without -printjobs 1
  // the run would not end after the first job.
  EXPECT_EQ(c.run(server.release(), out, out), 0) << output();
  // The served sizes are the description lengths: 88 fixed bytes with a one-digit paper code, the
  // name, and two newlines. That is 88 + 12 + 2 = 102 for "Office Laser" and 95 for "Label", whose
  // name is seven letters shorter.
  EXPECT_EQ(output(),
            "Sharing 1 2\n"
            "Served Office Laser 102\n"
            "Served Label 95\n"
            "Released 1\n"
            "Advertised 5\n"
            "Fetched 1/5.ini 6\n"
            "Fetched 1/5.pdf 20009\n"
            "print job 1: 5.ini 5.pdf\n"
            "file transfer: listed 0, fetched 2, served 2, aborted 0, failed 0, print jobs 1\n");
  EXPECT_EQ(readFile(jobs + "/1/5.pdf"), pdf);

  std::vector<uint8_t> sent = server.received();
  // The extension enabled, then the advertisement of share 1 with the
  // printer flag.
  Wire head;
  head.frame(Wire().u16(17).str8(kPrinting).u8(1));
  head.frame(Wire().u16(18).str8(kPrinting).u32(1).u32(1).u8(0).u32(0x80));
  // Searched for instead of expected at a fixed offset, because the viewer sends its handshake
  // first. The offset found is also where decoding starts below.
  auto at = std::search(sent.begin(), sent.end(), head.data().begin(), head.data().end());
  ASSERT_NE(at, sent.end());
  int enables = 0;
  std::vector<FtMsg> m = extensionMessages(sent, size_t(at - sent.begin()), &enables, kPrinting);
  // The viewer enables the extension once, not again for each share or job.
  EXPECT_EQ(enables, 1);
  std::vector<uint32_t> types;
  for (const FtMsg& x : m) types.push_back(x.type);
  // In order: the advertisement (1), the listing and its empty end (3, 3), data and end marker for
  // each of two descriptions (6 four times), the request for the job's listing (2), two file
  // requests (4, 4) and the release (9). The indices used below follow from this.
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 3, 3, 6, 6, 6, 6, 2, 4, 4, 9}));
  ASSERT_EQ(m.size(), 11u);
  std::vector<std::string> names;
  for (const FtEntry& e : m[1].entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Office Laser", "Label"}));
  // Message 4 is the end marker of this file, so the second description is message 5. MakeDefault
  // is 1 here because -printdefault names this printer.
  EXPECT_EQ(m[3].data,
            "Version=1.0\n"
            "PrintFormats=PDF\n"
            "PaperSize=9\n"
            "MakeDefault=1\n"
            "[TVQPrinterInfo]\n"
            "RealPrinterName=Office Laser\n"
            "\n");
  EXPECT_EQ(m[5].data,
            "Version=1.0\nPrintFormats=PDF\nPaperSize=9\nMakeDefault=0\n"
            "[TVQPrinterInfo]\nRealPrinterName=Label\n\n");
  EXPECT_EQ(m[7].share, 5u);
  EXPECT_EQ(m[8].relName, "5.ini");
  EXPECT_EQ(m[9].relName, "5.pdf");
  EXPECT_EQ(m[10].share, 5u);
}

TEST(PrintOptions, CommandLine) {
  ViewerCommand c;
  std::string error;
  std::vector<const char*> args = {
      "refviewer", "-printer",  "A",  "-printer",   "B b", "-printpaper", "11",  "-printdefault",
      "B b",       "-printdir", "/j", "-printjobs", "2",   "-ftwindow",   "100", "h:1"};
  ASSERT_TRUE(c.parse(int(args.size()), args.data(), &error)) << error;
  EXPECT_EQ(c.print.printers, (std::vector<std::string>{"A", "B b"}));
  EXPECT_EQ(c.print.paper, 11);
  EXPECT_EQ(c.print.jobs, 2);
  FtOptions base;
  base.window = 100;
  PrintOptions p = c.print;
  // Without printers the share folder is created but stays empty; the options under test, c.print,
  // keep theirs.
  p.printers.clear();
  PrinterShareDir none(p);
  FtOptions o = printTransfer(c.print, base, none);
  EXPECT_EQ(o.extension, "Printing");
  EXPECT_EQ(o.shareFlags, 0x80u);
  // The window comes from the file-transfer options passed in, the rest from the printing options.
  EXPECT_EQ(o.window, 100u);
  EXPECT_EQ(o.jobsDir, "/j");

  // The first nine fail on a single value, the next three only when the options are checked
  // together. The last two mix printing with ordinary file transfer, which a command line may not
  // do.
  std::vector<std::vector<const char*>> bad = {
      {"-printer", ""},
      {"-printer", "a/b"},
      {"-printer", ".."},
      {"-printer", "two\nlines"},
      {"-printer", "tab\there"},
      {"-printpaper", "0"},
      {"-printpaper", "x"},
      {"-printjobs", "0"},
      {"-printdir", ""},
      // Only the whole line shows these.
      {"-printer", "A", "-printer", "A"},
      {"-printer", "A", "-printdefault", "B"},
      {"-printjobs", "1"},
      {"-printer", "A", "-ftsend", "/etc/hostname"},
      {"-printdir", "/j", "-ftfetch", "/j"},
  };
  for (auto b : bad) {
    ViewerCommand v;
    // Program name and host are added around each case, so that the option is the only thing wrong
    // with the line.
    std::vector<const char*> a = {"refviewer"};
    a.insert(a.end(), b.begin(), b.end());
    a.push_back("h:1");
    std::string why;
    EXPECT_FALSE(v.parse(int(a.size()), a.data(), &why)) << b[0] << " " << b[1];
  }
}

TEST(PrintOptions, TheDescriptionsLiveInAPrivateFolderForTheRun) {
  PrintOptions p;
  // Spaces and "#" are allowed in names and have to survive as file names.
  p.printers = {"Office Laser", "Label #2"};
  p.paper = 11;
  std::string folder;
  {
    PrinterShareDir share(p);
    ASSERT_EQ(share.paths().size(), 2u);
    // Copied out because share is gone by the time the folder is looked for again.
    folder = fs::path(share.paths()[0]).parent_path();
    EXPECT_EQ(fs::path(share.paths()[1]).filename(), "Label #2");
    // Owner-only access on the folder also covers the files, which have wider permissions of their
    // own.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // No default printer is set, and an empty one matches no name, hence false.
    EXPECT_EQ(readFile(share.paths()[1]), printerDescription("Label #2", 11, false));
  }
  // The end of the block destroyed share, which has to take both files and the folder with it.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(printerDescription("P", 11, false),
            "Version=1.0\nPrintFormats=PDF\nPaperSize=11\nMakeDefault=0\n"
            "[TVQPrinterInfo]\nRealPrinterName=P\n\n");
}

}  // namespace
}  // namespace refviewer
