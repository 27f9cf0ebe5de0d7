/*
 * These tests drive FtClient in two ways. The message-level tests feed server payloads to handle()
 * and read the replies with take(), which also empties the record, so each check sees only what
 * the last steps caused. The two ViewerRun tests script all the server's bytes in advance, run the
 * whole viewer command against them and compare its printed lines, files and sent frames. The
 * remaining tests cover option parsing and the paths that FtLocalShare and FtTargetDir refuse.
 */
#include "tools/refviewer/FtClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/refviewer/FtClientFixture_test.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/ViewerCommand.h"

namespace refviewer {
namespace {

namespace fs = std::filesystem;
using namespace fttest;

class FtClientTest : public fttest::FtClientFixture {};

// Asked for compression, only a file whose start shrinks is sent
// compressed; one that does not (random bytes) goes plain.
TEST_F(FtClientTest, CompressesOnlyFilesThatShrink) {
  std::string noise(40000, '\0');
  uint32_t x = 12345;
  // A fixed seed gives the same noise on every run. The multiplication wraps modulo 2^32, and the
  // top byte is taken because the low bits of such a generator repeat after short cycles, which
  // could let the data shrink.
  for (char& c : noise) c = char((x = x * 1103515245 + 12345) >> 24);
  const std::string text = pattern(40000, 3);
  writeFile(dir + "/noise.bin", noise);
  writeFile(dir + "/text.txt", text);
  FtOptions o;
  o.sendPaths = {dir + "/noise.bin", dir + "/text.txt"};
  make(o);
  // start() has sent just the advertisement at this point, so the first message holds the share
  // number that later requests must quote.
  uint32_t share = take().at(0).share;
  client->handle(ftwire::reqShare(share, "", 0));
  take();
  // The struct refers to noise and text without copying them, so both must outlive the loop.
  const struct {
    const char* name;
    const std::string& bytes;
    uint32_t type;
  } cases[] = {{"noise.bin", noise, ftmsg::kFileData},
               {"text.txt", text, ftmsg::kFileDataCompressed}};
  uint32_t n = 0;
  for (const auto& c : cases) {
    FtFileId id{share, ++n};
    // The window of 100000 exceeds the 40000 bytes of either file, so the whole file and its end
    // come back from this one call, without a raised limit.
    client->handle(ftwire::reqFile(c.name, id, 100000, 0, ftmsg::kNoEnd, ftmsg::kWantCompression));
    std::vector<FtMsg> m = take();
    ASSERT_GE(m.size(), 2u) << c.name;
    // The last message is left out because the end of a file is an empty kFileData message even
    // when the data before it was compressed.
    for (size_t i = 0; i + 1 < m.size(); i++) EXPECT_EQ(m[i].type, c.type) << c.name;
    bool ended;
    EXPECT_TRUE(dataOf(m, id, &ended) == c.bytes) << c.name;
    EXPECT_TRUE(ended) << c.name;
  }
}

// Follows one share through its life: advertised, listed, read through several windows, asked for
// names it must refuse, aborted and released. The counters add up over the whole test, so a
// request added anywhere changes the summary at the end.
TEST_F(FtClientTest, SendsAShareAndServesFilesWithinTheWindow) {
  // 5000 bytes fit in one message (kMaxChunk is 16370), so where the data stops below depends on
  // the limits sent and not on the chunk size.
  std::string big = pattern(5000, 1);
  ASSERT_EQ(mkdir((dir + "/tree").c_str(), 0755), 0);
  // Mode 0700 loses no bits to a usual umask of 022, so the listing can be checked for exactly
  // this value.
  ASSERT_EQ(mkdir((dir + "/tree/sub").c_str(), 0700), 0);
  writeFile(dir + "/tree/big.bin", big);
  writeFile(dir + "/tree/sub/small.txt", "small");
  writeFile(dir + "/outside.txt", "not shared");
  // A link inside a tree is never followed.
  ASSERT_EQ(symlink((dir + "/outside.txt").c_str(), (dir + "/tree/link").c_str()), 0);
  writeFile(dir + "/top.txt", "top");
  FtOptions o;
  // Entries are named from the last component of each path given, so the temporary folder's own
  // path never shows up in the listing.
  o.sendPaths = {dir + "/tree", dir + "/top.txt"};
  make(o);
  std::vector<FtMsg> m = take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, ftmsg::kShareCtrl);
  EXPECT_EQ(m[0].code, ftmsg::kAdvertise);
  uint32_t share = m[0].share;

  client->handle(ftwire::reqShare(share, "", 0));
  m = take();
  // A listing ends with a message without entries, so even a share that fits in one message takes
  // two.
  ASSERT_EQ(m.size(), 2u);
  std::vector<std::string> names;
  for (const FtEntry& e : m[0].entries) names.push_back(e.name);
  // The order matters as well as the names: a folder comes before what it holds, so a receiver can
  // create it first. The link is missing from the list.
  EXPECT_EQ(names, (std::vector<std::string>{"tree", "tree/big.bin", "tree/sub",
                                             "tree/sub/small.txt", "top.txt"}));
  EXPECT_TRUE(m[0].entries[0].isDirectory());
  EXPECT_EQ(m[0].entries[1].size, 5000u);
  EXPECT_EQ(m[0].entries[2].mode() & 0777, 0700u);
  EXPECT_TRUE(m[1].entries.empty());

  // A window of 1000 bytes: exactly that much until the limit is raised.
  FtFileId id{share, 1};
  // The numbers after the id are the byte limit, the start offset and the end offset; the last
  // argument holds the flags, where 0 asks for plain data.
  client->handle(ftwire::reqFile("tree/big.bin", id, 1000, 0, ftmsg::kNoEnd, 0));
  bool ended;
  m = take();
  EXPECT_EQ(dataOf(m, id, &ended), big.substr(0, 1000));
  EXPECT_FALSE(ended);
  // The limit is a total and not an increment: going from 1000 to 3000 releases 2000 more bytes,
  // those at offsets 1000 to 2999.
  client->handle(ftwire::updateByteLimit(id, 3000));
  EXPECT_EQ(dataOf(take(), id, &ended), big.substr(1000, 2000));
  EXPECT_FALSE(ended);
  client->handle(ftwire::updateByteLimit(id, 100000));
  // The limit now lies past the end of the file, so the last 2000 bytes and the end marker come in
  // the same batch.
  EXPECT_EQ(dataOf(take(), id, &ended), big.substr(3000));
  EXPECT_TRUE(ended);

  // Compressed from an offset, up to an end; a window ending at the file's
  // end does not wait for another limit.
  FtFileId id2{share, 2};
  client->handle(ftwire::reqFile("tree/big.bin", id2, 5000, 100, ftmsg::kNoEnd, 1));
  m = take();
  for (const FtMsg& x : m)
    EXPECT_TRUE(x.type == ftmsg::kFileDataCompressed || x.data.empty()) << x.type;
  // The fixture's inflater keeps its state between calls, so compressed messages must pass through
  // dataOf once each and in the order sent.
  EXPECT_EQ(dataOf(m, id2, &ended), big.substr(100));
  EXPECT_TRUE(ended);
  FtFileId id3{share, 3};
  // The end offset is exclusive: 10 to 20 gives the ten bytes 10 to 19, and then the end marker
  // although the file goes on.
  client->handle(ftwire::reqFile("tree/big.bin", id3, 10000, 10, 20, 0));
  EXPECT_EQ(dataOf(take(), id3, &ended), big.substr(10, 10));
  EXPECT_TRUE(ended);

  // Names outside the share, the link among them, get an error and an end.
  for (const char* name : {"tree/link", "outside.txt", "tree", "../outside.txt"}) {
    // The file number 9 serves for all four requests, since each one is over as soon as it is
    // refused. "tree" is in the listing but is a folder, so it cannot be requested as a file.
    client->handle(ftwire::reqFile(name, FtFileId{share, 9}, 1000, 0, ftmsg::kNoEnd, 0));
    m = take();
    ASSERT_EQ(m.size(), 2u) << name;
    EXPECT_EQ(m[0].type, ftmsg::kFileError);
    EXPECT_EQ(m[0].message, std::string("File not shared: ") + name);
    EXPECT_TRUE(m[1].type == ftmsg::kFileData && m[1].data.empty());
  }
  // tree/sub/small.txt and top.txt have not been sent and the share is not released, so the client
  // still has to wait for requests.
  EXPECT_FALSE(client->done());

  // The peer aborts one and releases the share.
  FtFileId id4{share, 4};
  // With a limit of 0 nothing may be sent, which keeps the upload open for the abort that follows.
  client->handle(ftwire::reqFile("top.txt", id4, 0, 0, ftmsg::kNoEnd, 0));
  EXPECT_TRUE(take().empty());
  client->handle(ftwire::abortFile(id4));
  client->handle(ftwire::releaseShare(share));
  // A release ends the run even though some files were never asked for.
  EXPECT_TRUE(client->done());
  client->finish();
  std::string text = output();
  EXPECT_NE(text.find("Skipped tree/link\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Served tree/big.bin 5000\nServed tree/big.bin 4900\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("FileError: File not shared: tree/link\n"), std::string::npos) << text;
  EXPECT_NE(text.find("AbortFile top.txt\nReleased 1\n"), std::string::npos) << text;
  // Served 3 are the three requests for big.bin, counted per request and not per file. Aborted 1
  // is top.txt, and failed 4 are the refused names.
  EXPECT_EQ(client->summary(false),
            "file transfer: listed 0, fetched 0, served 3, aborted 1, failed 4");
}

// Fetches from a share whose names try to leave the target folder, either by their spelling or
// through links that already lie in it. The folder "elsewhere" shows whether anything was written
// through a link.
TEST_F(FtClientTest, RefusesUnsafeNamesAndPlantedLinks) {
  std::string target = dir + "/into", elsewhere = dir + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  writeFile(elsewhere + "/keep.txt", "precious");
  ASSERT_EQ(symlink(elsewhere.c_str(), (target + "/linkdir").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere + "/keep.txt").c_str(), (target + "/linkfile").c_str()), 0);
  FtOptions o;
  o.fetchDir = target;
  make(o);
  // A newer share replaces one whose listing has not come yet.
  client->handle(ftwire::shareCtrl(4, false, 0));
  client->handle(ftwire::shareData(4, {fileEntry("old.txt", 1)}));
  // The repeated advertisement brings no second listing request, so exactly two are sent, one for
  // share 4 and one for share 5.
  client->handle(ftwire::shareCtrl(5, false, 0));
  client->handle(ftwire::shareCtrl(5, false, 0));
  std::vector<FtMsg> m = take();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].type, ftmsg::kReqShare);
  EXPECT_EQ(m[0].share, 4u);
  EXPECT_EQ(m[1].type, ftmsg::kReqShare);
  EXPECT_EQ(m[1].share, 5u);
  EXPECT_EQ(m[1].relName, "");
  EXPECT_EQ(m[1].depth, 0u);
  // The first seven names are refused for their spelling. The last three are well formed and fail
  // only because of the links on disk. The explicit length 4 keeps the NUL inside the string,
  // which would otherwise be cut to "n".
  std::vector<std::string> bad = {
      "../escape.txt", "/tmp/abs.txt",          "a/../../b",     "a//b",     "./x",
      "x/.",           std::string("n\0ul", 4), "linkdir/x.txt", "linkfile", "linkdir"};
  std::vector<FtEntry> entries;
  for (const std::string& name : bad)
    entries.push_back(name == "linkdir" ? dirEntry(name) : fileEntry(name, 3));
  // The good name comes last, so it is fetched only if the failures before it do not stop the
  // queue.
  entries.push_back(fileEntry("good.txt", 2));
  client->handle(ftwire::shareData(5, entries));
  client->handle(ftwire::shareData(5, {}));
  m = take();
  // Only the good name is asked for.
  ASSERT_EQ(m.size(), 1u);
  // linkfile and linkdir/x.txt fail before any request for them goes out: the local file has to be
  // created first, and only then is the source asked for data.
  EXPECT_EQ(m[0].type, ftmsg::kReqFile);
  EXPECT_EQ(m[0].relName, "good.txt");
  client->handle(ftwire::fileData(m[0].id, "ok", 2));
  client->handle(ftwire::fileData(m[0].id, nullptr, 0));
  EXPECT_TRUE(client->done());
  // One failure is enough for the run not to count as succeeded, even though good.txt arrived
  // whole.
  EXPECT_FALSE(client->succeeded());
  EXPECT_EQ(readFile(target + "/good.txt"), "ok");
  EXPECT_EQ(readFile(elsewhere + "/keep.txt"), "precious");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(elsewhere)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  EXPECT_FALSE(fs::exists(dir + "/escape.txt"));
  std::string text = output();
  EXPECT_NE(text.find("FileError: unsafe name \"../escape.txt\" refused\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("FileError: linkdir/x.txt: linkdir is not a folder"), std::string::npos)
      << text;
  EXPECT_NE(text.find("FileError: linkfile: cannot create: File exists"), std::string::npos)
      << text;
  // The NUL is printed as "?", so the event stays a readable line of text.
  EXPECT_NE(text.find("FileError: unsafe name \"n?ul\" refused\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Fetched good.txt 2\n"), std::string::npos) << text;
  // Failed 10 is made up of the seven badly spelled names and the three stopped by links. Listed
  // stays 0 because the list option is off.
  EXPECT_EQ(client->summary(false),
            "file transfer: listed 0, fetched 1, served 0, aborted 0, failed 10");
}

TEST_F(FtClientTest, AbortsAfterTheLimitAndHandlesErrorsAndWithdrawal) {
  FtOptions o;
  o.fetchDir = dir;
  o.abortAfter = 1500;
  // Half of this window is 2048, more than the 2000 bytes sent for a.bin, so no limit update mixes
  // with the messages checked below.
  o.window = 4096;
  make(o);
  client->handle(ftwire::shareCtrl(5, false, 0));
  client->handle(ftwire::shareData(5, {fileEntry("a.bin", 4000), fileEntry("b.bin", 10),
                                       fileEntry("c.bin", 10), fileEntry("d.bin", 10)}));
  client->handle(ftwire::shareData(5, {}));
  std::vector<FtMsg> m = take();
  ASSERT_EQ(m.size(), 2u);
  // Message 0 is the listing request. Files are fetched one at a time, so only a.bin has been
  // asked for although four are queued.
  FtFileId a = m[1].id;
  EXPECT_EQ(m[1].window, 4096u);
  EXPECT_EQ(m[1].fileFlags, ftmsg::kWantCompression);
  std::string data = pattern(2000, 3);
  client->handle(ftwire::fileData(a, data.data(), 1000));
  EXPECT_TRUE(take().empty());
  client->handle(ftwire::fileData(a, data.data() + 1000, 1000));
  m = take();
  // The second block brings the total to 2000, past the limit of 1500. The abort and the request
  // for the next file leave in the same step.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].type, ftmsg::kAbortFile);
  EXPECT_EQ(m[0].id, a);
  EXPECT_EQ(m[1].relName, "b.bin");
  EXPECT_FALSE(fs::exists(dir + "/a.bin"));
  // What was in flight for the aborted file is dropped.
  client->handle(ftwire::fileData(a, "late", 4));
  client->handle(ftwire::fileData(a, nullptr, 0));
  // The source gives up on b; c is asked for, then the share goes.
  client->handle(ftwire::fileData(m[1].id, "12345", 5));
  // An error ends the download by itself, with no end marker after it: the partial file is removed
  // and c.bin is requested at once.
  client->handle(ftwire::fileError(m[1].id, "read failed"));
  EXPECT_FALSE(fs::exists(dir + "/b.bin"));
  m = take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].relName, "c.bin");
  client->handle(ftwire::fileData(m[0].id, "12", 2));
  // Withdrawing fails both the download under way (c.bin) and the file still queued (d.bin), which
  // was never requested.
  client->handle(ftwire::shareCtrl(5, true, 0));
  EXPECT_TRUE(client->done());
  EXPECT_FALSE(fs::exists(dir + "/c.bin"));
  EXPECT_TRUE(fs::is_empty(dir));
  // a.bin is reported with 1500 bytes, the abort limit, and not with the 2000 that had arrived.
  EXPECT_EQ(output(),
            "Advertised 5\n"
            "Aborted a.bin 1500\n"
            "FileError: read failed\n"
            "Withdrawn 5\n"
            "FileError: c.bin: withdrawn by source\n"
            "FileError: d.bin: withdrawn by source\n");
}

TEST_F(FtClientTest, WindowIsRenewedOnceHalfOfItIsUsed) {
  // window, bytes that leave it alone, bytes that renew it
  struct Case {
    uint64_t window, before, renewAt;
  };
  // With 4096, 2047 bytes change nothing and byte 2048 renews the window. Half of 1 rounds down to
  // 0, yet a renewal must still wait for the first byte.
  for (Case c : {Case{1, 0, 1}, Case{2, 0, 1}, Case{4096, 2047, 2048}}) {
    // Each case gets its own folder, so "f" does not exist yet when its download starts. At 10000
    // bytes the file is never complete, so no end or next request disturbs the counts.
    std::string into = dir + "/w" + std::to_string(c.window);
    ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
    FtOptions o;
    o.fetchDir = into;
    o.window = c.window;
    make(o);
    client->handle(ftwire::shareCtrl(5, false, 0));
    client->handle(ftwire::shareData(5, {fileEntry("f", 10000)}));
    client->handle(ftwire::shareData(5, {}));
    FtFileId id = take().back().id;
    std::string data = pattern(c.renewAt, 1);
    // (No empty message: that would be the end of the file.)
    if (c.before) client->handle(ftwire::fileData(id, data.data(), uint16_t(c.before)));
    EXPECT_TRUE(take().empty()) << c.window;
    client->handle(ftwire::fileData(id, data.data() + c.before, uint16_t(c.renewAt - c.before)));
    std::vector<FtMsg> m = take();
    ASSERT_EQ(m.size(), 1u) << c.window;
    EXPECT_EQ(m[0].type, ftmsg::kUpdateByteLimit);
    // The new limit is the bytes received plus a full window, for example 2048 + 4096 = 6144.
    EXPECT_EQ(m[0].window, c.renewAt + c.window);
  }
}

// Compresses one message's worth of data in the running stream z. The sync flush makes the whole
// input readable at once without ending the stream, so later messages build on earlier ones and
// must be inflated in order by the same inflater. The 64 spare bytes leave room for input that
// does not shrink; if the buffer filled up, deflate would still return Z_OK with output left over.
std::string deflateSync(z_stream& z, const std::string& in) {
  std::string out(in.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - z.avail_out);
  return out;
}

// The whole program path against a scripted server: the listing, plain and
// compressed data (one zlib stream over two files), window renewal, and an
// exit once everything has arrived.
TEST_F(FtClientTest, ViewerRunListsAndFetchesTheServersShare) {
  Wire greeting;
  greeting.text("RFB 004.001\n").u8(1).u8(1).u32(0);
  greeting.frame(Wire().u16(16).u16(2).u16(1).rgb888().str8("desk"));
  std::string one = pattern(3000, 5), two(5000, 'z');
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
  Wire s;
  // Message type 17 switches the extension on, and type 18, built by extensionMsg, carries its
  // payloads.
  s.frame(Wire().u16(17).str8("FileTransfer").u8(1));
  s.append(extensionMsg(ftwire::shareCtrl(5, false, 0)));
  s.append(
      extensionMsg(ftwire::shareData(5, {dirEntry("d"), fileEntry("d/one.bin", 3000, 0100600)})));
  // The listing is split over two messages, so the client must collect entries until the empty
  // one. Mode 0104755 is a regular file with the set-user-id bit.
  s.append(extensionMsg(ftwire::shareData(5, {fileEntry("two.txt", 5000, 0104755)})));
  s.append(extensionMsg(ftwire::shareData(5, {})));
  // The script is written before the client asks for anything, so it has to predict the ids: share
  // 5, with files numbered from 1 in the order they are requested. The first 1200 bytes go plain
  // and the other 1800 compressed, mixing both kinds in one file.
  s.append(extensionMsg(ftwire::fileData({5, 1}, one.data(), 1200)));
  s.append(extensionMsg(ftwire::fileDataCompressed({5, 1}, deflateSync(z, one.substr(1200)))));
  s.append(extensionMsg(ftwire::fileData({5, 1}, nullptr, 0)));
  s.append(extensionMsg(ftwire::fileDataCompressed({5, 2}, deflateSync(z, two))));
  s.append(extensionMsg(ftwire::fileData({5, 2}, nullptr, 0)));
  deflateEnd(&z);
  ScriptedServer server;
  server.send(greeting.append(s));

  ViewerCommand c;
  std::string error;
  std::string into = dir + "/into";
  ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
  std::vector<const char*> args = {"refviewer", "-ftlist",  "-ftfetch", into.c_str(), "-ftwindow",
                                   "2048",      "-timeout", "20000",    "h:1"};
  ASSERT_TRUE(c.parse(int(args.size()), args.data(), &error)) << error;
  // Both output streams go to the fixture's buffer, so an unexpected error message would also
  // break the exact comparison below.
  EXPECT_EQ(c.run(server.release(), out, out), 0) << output();
  EXPECT_EQ(output(),
            "Advertised 5\n"
            "Entry 0 dir d\n"
            "Entry 3000 file d/one.bin\n"
            "Entry 5000 file two.txt\n"
            "Fetched d/one.bin 3000\n"
            "Fetched two.txt 5000\n"
            "file transfer: listed 3, fetched 2, served 0, aborted 0, failed 0\n");
  EXPECT_EQ(readFile(into + "/d/one.bin"), one);
  EXPECT_EQ(readFile(into + "/two.txt"), two);
  struct stat st;
  ASSERT_EQ(stat((into + "/two.txt").c_str(), &st), 0);
  // The set-id bit of the source is not taken.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  int enables = 0;
  // Skip the version line, the security choice and ClientInit.
  std::vector<FtMsg> m = extensionMessages(server.received(), 12 + 1 + 5, &enables);
  EXPECT_EQ(enables, 1);
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0].type, ftmsg::kReqShare);
  EXPECT_EQ(m[1].type, ftmsg::kReqFile);
  EXPECT_EQ(m[1].relName, "d/one.bin");
  EXPECT_EQ(m[1].id, (FtFileId{5, 1}));
  EXPECT_EQ(m[1].window, 2048u);
  EXPECT_EQ(m[1].fileFlags, ftmsg::kWantCompression);
  // Half the window used: renewed from what has arrived.
  EXPECT_EQ(m[2].type, ftmsg::kUpdateByteLimit);
  // Half of the window is 1024, so the first block of 1200 bytes already raises the limit, to
  // 3248.
  EXPECT_EQ(m[2].window, 1200u + 2048u);
  std::vector<std::string> requested;
  // Only the file requests are picked out, since further limit updates may lie between them.
  for (const FtMsg& x : m)
    if (x.type == ftmsg::kReqFile) requested.push_back(x.relName);
  EXPECT_EQ(requested, (std::vector<std::string>{"d/one.bin", "two.txt"}));
}

// The program offering a share: the framed messages it writes, the window
// kept until the limit is raised, and the end once every file is served.
TEST_F(FtClientTest, ViewerRunServesItsShare) {
  std::string content = pattern(1500, 9);
  writeFile(dir + "/f.txt", content);
  Wire s;
  s.text("RFB 004.001\n").u8(1).u8(1).u32(0);
  s.frame(Wire().u16(16).u16(2).u16(1).rgb888().str8("desk"));
  // The viewer numbers its own share 1, so these requests can be scripted before the advertisement
  // is seen.
  s.append(extensionMsg(ftwire::reqShare(1, "", 0)));
  s.append(extensionMsg(ftwire::reqFile("f.txt", {1, 7}, 1000, 0, ftmsg::kNoEnd, 0)));
  s.append(extensionMsg(ftwire::updateByteLimit({1, 7}, 5000)));
  ScriptedServer server;
  server.send(s);
  ViewerCommand c;
  std::string error, path = dir + "/f.txt";
  std::vector<const char*> args = {"refviewer", "-ftsend", path.c_str(), "h:1"};
  ASSERT_TRUE(c.parse(int(args.size()), args.data(), &error)) << error;
  EXPECT_EQ(c.run(server.release(), out, out), 0) << output();
  EXPECT_EQ(output(),
            "Sharing 1 1\n"
            "Served f.txt 1500\n"
            "file transfer: listed 0, fetched 0, served 1, aborted 0, failed 0\n");
  std::vector<uint8_t> sent = server.received();
  // After ClientInit and the encodings: the extension enabled, then the
  // advertisement as one framed ExtensionMsg.
  Wire head;
  head.frame(Wire().u16(17).str8("FileTransfer").u8(1));
  head.frame(Wire().u16(18).str8("FileTransfer").u32(1).u32(1).u8(0).u32(0));
  // Both frames are searched for as one run of bytes, so nothing may come between enabling the
  // extension and the advertisement. The match also gives a frame boundary, which
  // extensionMessages needs to read the lengths correctly.
  auto at = std::search(sent.begin(), sent.end(), head.data().begin(), head.data().end());
  ASSERT_NE(at, sent.end());
  int enables = 0;
  std::vector<FtMsg> m = extensionMessages(sent, size_t(at - sent.begin()), &enables);
  std::vector<uint32_t> types;
  for (const FtMsg& x : m) types.push_back(x.type);
  // In order: the advertisement, the listing and its empty end, then 1000 bytes, the remaining 500
  // after the raised limit, and the end of the file.
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 3, 3, 6, 6, 6}));
  ASSERT_EQ(m.size(), 6u);
  ASSERT_EQ(m[1].entries.size(), 1u);
  EXPECT_EQ(m[1].entries[0].name, "f.txt");
  EXPECT_EQ(m[1].entries[0].size, 1500u);
  EXPECT_EQ(m[3].data, content.substr(0, 1000));
  EXPECT_EQ(m[4].data, content.substr(1000));
  EXPECT_EQ(m[5].id, (FtFileId{1, 7}));
  EXPECT_TRUE(m[5].data.empty());
}

TEST(FtOptions, CommandLine) {
  ViewerCommand c;
  std::string error;
  std::vector<const char*> args = {"refviewer", "-ftsend",       "a",  "-ftsend",     "b/",
                                   "-ftlist",   "-ftabortafter", "10", "-ftcompress", "0",
                                   "h:1"};
  ASSERT_TRUE(c.parse(int(args.size()), args.data(), &error)) << error;
  // A repeated -ftsend adds to the list in the order given, and the trailing slash is kept as
  // typed.
  EXPECT_EQ(c.ft.sendPaths, (std::vector<std::string>{"a", "b/"}));
  EXPECT_TRUE(c.ft.list);
  EXPECT_EQ(c.ft.abortAfter, 10u);
  EXPECT_FALSE(c.ft.compress);
  EXPECT_TRUE(c.ft.active());
  std::vector<std::vector<const char*>> bad = {{"-ftabortafter", "-1"}, {"-ftabortafter", "x"},
                                               {"-ftwindow", "0"},      {"-ftcompress", "2"},
                                               {"-ftfetch", ""},        {"-ftsend", ""}};
  for (auto b : bad) {
    ViewerCommand v;
    // The rest of the command line is valid and each case uses a fresh ViewerCommand, so only the
    // option's value can make parse fail.
    std::vector<const char*> a = {"refviewer", b[0], b[1], "h:1"};
    EXPECT_FALSE(v.parse(int(a.size()), a.data(), &error)) << b[0] << " " << b[1];
  }
}

TEST(FtOptions, ShareOfUnusablePathsIsRefused) {
  std::vector<std::string> skipped;
  EXPECT_THROW(FtLocalShare::fromPaths({"/no/such/path"}, &skipped), std::runtime_error);
  EXPECT_THROW(FtLocalShare::fromPaths({"/"}, &skipped), std::runtime_error);
  EXPECT_THROW(FtLocalShare::fromPaths({"/dev/null"}, &skipped), std::runtime_error);
  // Both paths end in "hostname", so two entries of the share would have the same name.
  EXPECT_THROW(FtLocalShare::fromPaths({"/etc/hostname", "/tmp/../etc/hostname"}, &skipped),
               std::runtime_error);
}

TEST(FtOptions, AMissingTargetFolderIsMadeAndAFileInTheWayIsRefused) {
  char tmpl[] = "/tmp/ft-target-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string top = tmpl;
  // Two missing levels and a trailing slash, so the parent folder has to be created as well.
  std::string nested = top + "/got/deeper/";
  { FtTargetDir made(nested); }
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  { FtTargetDir again(nested); }  // an existing folder is fine
  std::ofstream(top + "/plain") << "x";
  EXPECT_THROW(FtTargetDir(top + "/plain"), std::runtime_error);
  // A plain file is refused as a parent folder too, not just as the target itself.
  EXPECT_THROW(FtTargetDir(top + "/plain/under"), std::runtime_error);
  std::filesystem::remove_all(top);
}

}  // namespace
}  // namespace refviewer
