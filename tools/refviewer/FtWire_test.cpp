/*
 * Pins the FileTransfer wire format by comparing the ftwire writers and FtMsg::parse with bytes
 * built by hand through Wire, so an error made the same way in writer and reader still shows. One
 * sample entry, held as a struct and as its bytes, serves both directions. Further tests carry
 * compressed data across messages through one FtDeflater and FtInflater pair, and select listings
 * from a real folder tree under /tmp.
 */
#include "tools/refviewer/FtWire.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tools/refviewer/FtLocalShare.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// Builds the string from the byte range, so zero bytes inside a message are kept and the result
// compares directly with what the writers return.
std::string str(const Wire& w) {
  return std::string(w.data().begin(), w.data().end());
}

// Sends the high half first to keep the value big-endian: 5000 becomes u32 0, then u32 5000. It
// appends to the Wire passed in, so that object has changed after the call.
Wire& u64(Wire& w, uint64_t v) {
  return w.u32(uint32_t(v >> 32)).u32(uint32_t(v));
}

FtEntry sampleFile() {
  FtEntry e;
  e.name = "docs/a.txt";
  e.size = 5;
  e.created = 1;
  e.accessed = 2;
  // Eight different bytes, so swapped halves or a wrong byte order cannot go unnoticed.
  e.modified = 0x0102030405060708ULL;
  e.flags = ftmsg::kReadOnly;
  // The two bytes are 0x81a4, octal 0100644: the regular-file type bits plus permissions 0644. The
  // explicit length 2 sets the size of the block.
  e.attributes.push_back({"UNIX", std::string("\x81\xa4", 2)});
  return e;
}

// Must be kept in step with sampleFile() field by field: name, size, three times, flags, attribute
// count, then each attribute as a name with a u8 length and data with a u32 length.
Wire sampleFileWire() {
  Wire w;
  w.str32("docs/a.txt");
  u64(w, 5);
  u64(w, 1);
  u64(w, 2);
  u64(w, 0x0102030405060708ULL);
  w.u32(4).u32(1).str8("UNIX").u32(2).bytes({0x81, 0xa4});
  return w;
}

TEST(FtWire, WriterProducesTheWireBytes) {
  FtFileId id{7, 3};
  EXPECT_EQ(ftwire::shareCtrl(9, false, 0x40), str(Wire().u32(1).u32(9).u8(0).u32(0x40)));
  EXPECT_EQ(ftwire::shareCtrl(9, true, 0), str(Wire().u32(1).u32(9).u8(1).u32(0)));
  EXPECT_EQ(ftwire::reqShare(9, "docs", 1), str(Wire().u32(2).u32(9).str32("docs").u32(1)));
  FtEntry dir;
  dir.name = "docs";
  dir.flags = ftmsg::kDirectory;
  Wire listing = Wire().u32(3).u32(9).u32(2).str32("docs");
  // The four zeros are the size and the three times of the directory; its flags (1) and an
  // attribute count of 0 follow.
  for (int i = 0; i < 4; i++) u64(listing, 0);
  listing.u32(1).u32(0).append(sampleFileWire());
  EXPECT_EQ(ftwire::shareData(9, {dir, sampleFile()}), str(listing));
  EXPECT_EQ(ftwire::shareData(9, {}), str(Wire().u32(3).u32(9).u32(0)));
  Wire req = Wire().u32(4).str32("docs/a.txt").u32(7).u32(3);
  // Window, start and end go out in this order, and kNoEnd travels as 64 one bits. The flags byte
  // comes last.
  u64(req, 1000);
  u64(req, 10);
  u64(req, ~uint64_t(0));
  req.u8(1);
  EXPECT_EQ(ftwire::reqFile("docs/a.txt", id, 1000, 10, ftmsg::kNoEnd, 1), str(req));
  Wire limit = Wire().u32(5).u32(7).u32(3);
  EXPECT_EQ(ftwire::updateByteLimit(id, 5000), str(u64(limit, 5000)));
  EXPECT_EQ(ftwire::fileData(id, "abc", 3), str(Wire().u32(6).u32(7).u32(3).u16(3).text("abc")));
  EXPECT_EQ(ftwire::fileData(id, nullptr, 0), str(Wire().u32(6).u32(7).u32(3).u16(0)));
  EXPECT_EQ(ftwire::fileError(id, "gone"), str(Wire().u32(7).u32(7).u32(3).str32("gone")));
  EXPECT_EQ(ftwire::abortFile(id), str(Wire().u32(8).u32(7).u32(3)));
  EXPECT_EQ(ftwire::releaseShare(9), str(Wire().u32(9).u32(9)));
  EXPECT_EQ(ftwire::fileDataCompressed(id, "zz"),
            str(Wire().u32(10).u32(7).u32(3).u16(2).text("zz")));
}

TEST(FtWire, ReaderTakesEveryTypeAndDefaultsTheOptionalFields) {
  // Ends after the code byte, so the share flags keep their default of 0. The next message ends
  // even earlier, leaving out both name and depth.
  FtMsg m = FtMsg::parse(str(Wire().u32(1).u32(9).u8(0)));
  EXPECT_EQ(m.type, ftmsg::kShareCtrl);
  EXPECT_EQ(m.share, 9u);
  EXPECT_EQ(m.shareFlags, 0u);
  m = FtMsg::parse(str(Wire().u32(2).u32(9)));
  EXPECT_EQ(m.relName, "");
  EXPECT_EQ(m.depth, 0u);
  // The request stops after the window. Start then reads as 0, end as kNoEnd and the flags as 0,
  // which asks for the whole file uncompressed.
  Wire req = Wire().u32(4).str32("f").u32(7).u32(3);
  m = FtMsg::parse(str(u64(req, 1000)));
  EXPECT_EQ(m.id, (FtFileId{7, 3}));
  EXPECT_EQ(m.window, 1000u);
  EXPECT_EQ(m.start, 0u);
  EXPECT_EQ(m.end, ftmsg::kNoEnd);
  EXPECT_EQ(m.fileFlags, 0);
  m = FtMsg::parse(str(Wire().u32(3).u32(9).u32(1).append(sampleFileWire())));
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0], sampleFile());
  EXPECT_EQ(m.entries[0].mode(), 0100644u);
  m = FtMsg::parse(str(Wire().u32(6).u32(7).u32(3).u16(2).text("hi")));
  EXPECT_EQ(m.data, "hi");
  m = FtMsg::parse(str(Wire().u32(7).u32(7).u32(3).str32("disk full")));
  EXPECT_EQ(m.message, "disk full");
  // 17 + 1024 = 1041 bytes, more than kMaxString: an error message is not held to the limit that
  // applies to names.
  std::string longReason = "File not shared: " + std::string(1024, 'n');
  m = FtMsg::parse(str(Wire().u32(7).u32(7).u32(3).str32(longReason)));
  EXPECT_EQ(m.message, longReason);
}

TEST(FtWire, ReaderRefusesMalformedMessages) {
  // Each case breaks one rule of the format. In the last one, nine zero words stand for size,
  // times and flags, and the attribute then claims 0x7fffffff bytes with none behind it, so the
  // length has to be checked against what is left of the message.
  std::vector<std::pair<const char*, Wire>> cases = {
      {"unknown type", Wire().u32(11)},
      {"type 0", Wire().u32(0)},
      {"short ShareCtrl", Wire().u32(1).u32(9)},
      {"bytes left over", Wire().u32(8).u32(7).u32(3).u8(0)},
      {"entries fewer than counted", Wire().u32(3).u32(9).u32(2).append(sampleFileWire())},
      {"name over 1024 bytes", Wire().u32(4).str32(std::string(1025, 'a'))},
      {"data shorter than its length", Wire().u32(6).u32(7).u32(3).u16(5).text("abc")},
      {"empty compressed data", Wire().u32(10).u32(7).u32(3).u16(0)},
      {"attribute longer than the message",
       Wire().u32(3).u32(9).u32(1).str32("x").append(Wire()
                                                         .u32(0)
                                                         .u32(0)
                                                         .u32(0)
                                                         .u32(0)
                                                         .u32(0)
                                                         .u32(0)
                                                         .u32(0)
                                                         .u32(0)
                                                         .u32(0)
                                                         .u32(1)
                                                         .str8("UNIX")
                                                         .u32(0x7fffffff))},
  };
  for (const auto& [what, w] : cases) {
    EXPECT_THROW(FtMsg::parse(str(w)), ViewerError) << what;
  }
}

TEST(FtWire, CompressedDataIsOneStreamAcrossMessages) {
  FtDeflater deflater;
  std::string a(3000, 'a'), b = "then something else";
  std::string first = deflater.deflate(a.data(), a.size());
  // This output continues the stream begun by the first call and has no zlib header of its own,
  // which is why the order of the inflate calls below matters.
  std::string second = deflater.deflate(b.data(), b.size());
  EXPECT_LT(first.size(), a.size());
  FtInflater inflater;
  std::string got;
  auto sink = [&](const char* p, size_t n) {
    EXPECT_LE(n, FtInflater::kChunk);
    got.append(p, n);
  };
  inflater.inflate(first, sink);
  EXPECT_EQ(got, a);
  inflater.inflate(second, sink);
  EXPECT_EQ(got, a + b);
  // The second message alone is no zlib stream.
  FtInflater fresh;
  EXPECT_THROW(fresh.inflate(second, sink), ViewerError);
  // Nor is anything after a finished stream taken silently.
  std::string done(64, '\0');
  // compress() takes the buffer's capacity here and replaces it with the length written. The
  // result is a complete zlib stream, end marker included.
  uLongf doneLen = done.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(done.data()), &doneLen,
                     reinterpret_cast<const Bytef*>("x"), 1),
            Z_OK);
  done.resize(doneLen);
  FtInflater ended;
  got.clear();
  ended.inflate(done, sink);
  EXPECT_EQ(got, "x");
  EXPECT_THROW(ended.inflate(first, sink), ViewerError);
}

TEST(FtWire, ListingSelectionForAFolderAndDepth) {
  std::vector<std::string> skipped;
  char tmpl[] = "/tmp/refviewer-ftsel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = std::string(tmpl) + "/docs";
  // The empty string comes first because it creates the root itself, which the other two need as
  // their parent.
  for (const char* d : {"", "/sub", "/x"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
  for (const char* f : {"/a.txt", "/sub/b.txt", "/x/y.txt", "/x/z.txt"}) {
    FILE* fp = fopen((root + f).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
  }
  FtLocalShare share = FtLocalShare::fromPaths({root}, &skipped);
  auto names = [](const std::vector<FtEntry>& entries) {
    std::vector<std::string> out;
    for (const FtEntry& e : entries) out.push_back(e.name + (e.isDirectory() ? "/" : ""));
    return out;
  };
  // Folders before their contents, sorted.
  EXPECT_EQ(names(share.select("", 0)),
            (std::vector<std::string>{"docs/", "docs/a.txt", "docs/sub/", "docs/sub/b.txt",
                                      "docs/x/", "docs/x/y.txt", "docs/x/z.txt"}));
  // Depth 1 gives the direct children and leaves out the named folder, while depth 0 puts no limit
  // on the descent.
  EXPECT_EQ(names(share.select("docs", 1)),
            (std::vector<std::string>{"docs/a.txt", "docs/sub/", "docs/x/"}));
  // A trailing slash names the same folder: the seven entries of the full listing less "docs/"
  // itself make six.
  EXPECT_EQ(names(share.select("docs/", 0)).size(), 6u);
  EXPECT_EQ(names(share.select("", 1)), (std::vector<std::string>{"docs/"}));
  // Names match by whole path components, so "doc" does not select "docs".
  EXPECT_EQ(names(share.select("doc", 0)), (std::vector<std::string>{}));
  EXPECT_TRUE(skipped.empty());
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace refviewer
