#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ft/MsgTestSupport_test.h"
#include "libs/ft/PartialShareEnum.h"

namespace ft::test {
namespace {

// The writer's room for "FileTransfer": the stream's less the name and 3.
constexpr int kNameCost = 12 + 3;

// Nothing is written while the connection still holds more than half the
// room; a message gets at most 16384 bytes.
TEST(FtWriter, WriteSpaceHalfRule) {
  const struct {
    int space, buffered, need, allowance;
  } cases[] = {
      {1000 + kNameCost, 0, 13, 1000},
      {1000 + kNameCost, 500, 13, 1000},
      {1000 + kNameCost, 501, 13, 0},
      {1001 + kNameCost, 500, 13, 1001},
      {1000 + kNameCost, 0, 1000, 1000},
      {1000 + kNameCost, 0, 1001, 0},
      {rdr::OutStream::kUnlimited, 0, 13, 16384},
      {rdr::OutStream::kUnlimited, 100000, 16384, 16384},
      {40000 + kNameCost, 20001, 13, 0},
      {5, 0, 1, 0},
  };
  for (const auto& c : cases) {
    TestConnection conn;
    TestExtension ext;
    MsgWriter writer(&conn, &ext);
    conn.out.space = c.space;
    conn.out.buffered = c.buffered;
    EXPECT_EQ(writer.writeSpace(c.need), c.allowance) << c.space << " " << c.buffered;
    // A message that must wait leaves nothing behind.
    const bool fits = writer.writeSpace(13) != 0;
    EXPECT_EQ(writer.writeShareCtrl(1, false, 0), fits ? 13 : 0);
    EXPECT_EQ(conn.writer.payloads.size(), fits ? 1u : 0u);
  }
}

// File data fills the allowance less its header, never more than the
// caller's room; below 114 bytes of room nothing is sent.
TEST(FtWriter, FileDataWithinAllowance) {
  const std::string data(40000, 'x');
  const struct {
    int space;
    uint16_t maxLen;
    int written;
  } cases[] = {
      {rdr::OutStream::kUnlimited, 65535, 16384 - 14},
      {rdr::OutStream::kUnlimited, 100, 100},
      {rdr::OutStream::kUnlimited, 0, 0},
      {114 + kNameCost, 65535, 100},
      {113 + kNameCost, 65535, 0},
  };
  for (const auto& c : cases) {
    TestConnection conn;
    TestExtension ext;
    MsgWriter writer(&conn, &ext);
    conn.out.space = c.space;
    rdr::MemInStream src(data.data(), int(data.size()));
    EXPECT_EQ(writer.writeFileData(kId, src, c.maxLen, false), c.written);
    EXPECT_EQ(src.pos(), c.written);
    ASSERT_EQ(conn.writer.payloads.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(conn.writer.payloads[0].size(), size_t(c.written + 14));
    }
  }
  // An empty source sends nothing (a zero length would end the file).
  TestConnection conn;
  TestExtension ext;
  MsgWriter writer(&conn, &ext);
  rdr::MemInStream empty("", 0);
  EXPECT_EQ(writer.writeFileData(kId, empty, 100, true), 0);
  EXPECT_TRUE(conn.writer.payloads.empty());
}

// Entries that do not fit stay for the next message, even the first.
TEST(FtWriter, ListingKeepsWhatDoesNotFit) {
  std::vector<plat::SharedPtr<FileMetadata>> list{entry("a", 1, 0), entry("b", 2, 0)};
  const int one = int(entryBytes("a", 1, 0).size());
  const struct {
    int allowance, sent;
  } cases[] = {{one + 12 - 1 + 0, 0}, {one + 12, 1}, {2 * one + 12 - 1, 1}, {2 * one + 12, 2}};
  for (const auto& c : cases) {
    TestConnection conn;
    TestExtension ext;
    MsgWriter writer(&conn, &ext);
    conn.out.space = c.allowance + kNameCost;
    PartialShareEnum all(list, 0, "", 0);
    EXPECT_EQ(writer.writeShareData(5, all), c.sent);
    EXPECT_EQ(all.position(), size_t(c.sent));
    if (c.sent) {
      Peer peer;
      peer.send(conn.writer.payloads.at(0));
      EXPECT_EQ(peer.recorder.calls.size(), size_t(c.sent));
    }
  }
}

// Without a writer, or for a connection that may not share, nothing goes
// out; FtCompress off takes the compression wish out of requests.
TEST(FtWriter, RefusalsAndCompressSetting) {
  TestConnection conn;
  TestExtension ext;
  MsgWriter writer(&conn, &ext);
  conn.hasWriter = false;
  rdr::MemInStream src("abc", 3);
  EXPECT_EQ(writer.writeShareCtrl(1, false, 0), 0);
  EXPECT_EQ(writer.writeReqFile("f", kId, 1, 0, 2, 1), 0);
  EXPECT_EQ(writer.writeFileData(kId, src, 3, false), 0);
  EXPECT_FALSE(writer.writeFileEOF(kId));
  EXPECT_FALSE(writer.writeAbortFile(kId));
  EXPECT_EQ(writer.writeReleaseShare(1), 0);
  conn.hasWriter = true;
  ext.allowed = false;
  EXPECT_EQ(writer.writeShareCtrl(1, false, 0), 1);
  EXPECT_TRUE(conn.writer.payloads.empty());

  plat::BoolParameter& compress = MsgWriter::compressParam();
  compress.setParam("0", 100);
  writer.writeReqFile("f", kId, 1, 0, 2, 3);
  EXPECT_EQ(writer.writeFileData(kId, src, 3, true), 3);
  compress.setParam("1", 100);
  ASSERT_EQ(conn.writer.payloads.size(), 2u);
  EXPECT_EQ(conn.writer.payloads[0].back(), '\x02');
  EXPECT_EQ(conn.writer.payloads[1].substr(0, 4), u32(6));
}

TEST(FtWriter, Compressibility) {
  std::string text;
  for (int i = 0; i < 40; i++) text += "the same words over and over ";
  std::string noise(1024, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 23);
  }
  EXPECT_TRUE(isCompressible(reinterpret_cast<const uint8_t*>(text.data()), 1024));
  EXPECT_FALSE(isCompressible(reinterpret_cast<const uint8_t*>(noise.data()), 1024));
  EXPECT_FALSE(isCompressible(nullptr, 0));
}

}  // namespace
}  // namespace ft::test
