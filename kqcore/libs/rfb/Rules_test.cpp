// Table tests of the protocol engine's text and number rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/Encodings.h"
#include "kqcore/libs/rfb/SMsgWriterV3.h"
#include "kqcore/libs/rfb/SecTypes.h"

namespace rfb {
namespace {

// Parsing keeps the order of the text and expands each family name: "RA2:256" becomes the two ids
// 133 and 129, a bare "RA2" all four of its ids. An unsupported size such as "RA2:192" yields
// nothing, unknown and empty entries are skipped, and duplicates stay, so "none,None" gives 1
// twice.
TEST(SecTypesTest, ListsFamiliesAndLimits) {
  struct Case {
    const char* text;
    std::vector<int> expected;
  } cases[] = {
      {"RA2:256,None", {133, 129, 1}},           {"RA2", {13, 133, 5, 129}},
      {"SSO:128+", {14, 134, 11, 131}},          {"RA2:192", {}},
      {"none,None,,bogus,RA2ne:128", {1, 1, 6}},
  };
  for (const Case& c : cases) {
    std::vector<int> out;
    parseSecTypeList(c.text, out);
    EXPECT_EQ(out, c.expected) << c.text;
  }
  EXPECT_STREQ(secTypeName(7).c_str(), "SSPI");
  EXPECT_STREQ(secTypeName(99).c_str(), "[unknown secType 99]");
  // Lookup by name tolerates lower case and an underscore in place of the colon.
  EXPECT_EQ(secTypeFromName("ra2r_256"), 133);
  EXPECT_EQ(secTypeAesBits(14), 128);
  EXPECT_EQ(secTypeAesBits(6), 0);
  EXPECT_EQ(secTypeAesBits(133), 256);

  // Both the number of entries and each value are capped at 255, which is what one byte can hold.
  // The last case has only two entries and fails on the value 256 alone.
  EXPECT_NO_THROW(checkSecTypeList(std::vector<int>(255, 1)));
  EXPECT_THROW(checkSecTypeList(std::vector<int>(256, 1)), plat::Exception);
  EXPECT_THROW(checkSecTypeList({1, 256}), plat::Exception);
}

TEST(EncodingsTest, Names) {
  EXPECT_EQ(encodingFromName("zrle"), 16);
  // An unknown name gives -1, while an unknown number still gets a printable text holding that
  // number.
  EXPECT_EQ(encodingFromName("nothing"), -1);
  EXPECT_STREQ(encodingName(7).c_str(), "[unknown encoding 7]");
  const int list[] = {16, -314};
  EXPECT_STREQ(encodingListText(2, list).c_str(), "ZRLE(16) CursorWithAlpha(-314)");
  EXPECT_TRUE(isLossyEncoding(22));
  EXPECT_TRUE(isLosslessEncoding(24));
  EXPECT_FALSE(isLosslessEncoding(21));
}

// One bad part discards the whole text: "64,0" gives 1920 by 64 and does not keep its valid 64. A
// comma or an "x" separates the numbers, a third number is refused, and 65535 is the largest side
// accepted.
TEST(MaxRectTest, TwoNumbersInRangeElseTheDefault) {
  struct Case {
    const char* text;
    Point expected;
  } cases[] = {
      {"1920,64", Point(1920, 64)}, {"800x600", Point(800, 600)}, {"0,64", Point(1920, 64)},
      {"64,0", Point(1920, 64)},    {"65536,1", Point(1920, 64)}, {"abc", Point(1920, 64)},
      {"100", Point(1920, 64)},     {"1,2,3", Point(1920, 64)},   {"-5,5", Point(1920, 64)},
      {"65535,1", Point(65535, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(SMsgWriterV3::parseMaxRect(c.text), c.expected) << c.text;
}

// A version line is exactly twelve bytes. The last one need not be a newline, as "RFB 003.008x"
// passes, but a further digit there makes the line invalid, and so do digit groups of another
// width.
TEST(ConnectionTest, VersionLines) {
  struct Case {
    const char* line;
    bool ok;
    Version v;
  } cases[] = {
      {"RFB 003.008\n", true, Version(3, 8)}, {"RFB 003.008x", true, Version(3, 8)},
      {"RFB 003.0089", false, Version()},     {"RFB 03.0008\n", false, Version()},
      {"RFX 003.008\n", false, Version()},    {"RFB 004.001\n", true, Version(4, 1)},
  };
  for (const Case& c : cases) {
    Connection conn;
    // The length of 12 keeps the terminating zero of the literal out of the stream.
    rdr::MemInStream in(c.line, 12);
    EXPECT_EQ(conn.readVersion(in), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(conn.peerVersion, c.v);
    }
  }
}

TEST(ConnectionTest, WireStringsFollowTheVersionAndTheSetting) {
  Connection conn;
  // The setting is static and outlives this test, so the last line unsets it with the same 10;
  // otherwise later tests would run with it.
  Connection::utf8WireAlways().setParam("0", 10);
  conn.version = Version(3, 8);
  // Version 3.8 uses one byte per character here: the two UTF-8 bytes C3 A9 become E9 on the wire
  // and turn back on reading.
  EXPECT_STREQ(conn.stringToWire("\xC3\xA9"), "\xE9");
  EXPECT_STREQ(conn.stringFromWire("\xE9"), "\xC3\xA9");
  conn.version = Version(4, 1);
  EXPECT_STREQ(conn.stringToWire("\xC3\xA9"), "\xC3\xA9");
  // FF cannot occur in UTF-8, so passing the peer's bytes through unchanged would fail the check
  // below.
  const char* repaired = conn.stringFromWire("a\xFF");
  EXPECT_TRUE(plat::isValidUtf8(repaired));
  Connection::utf8WireAlways().unsetParam(10, false);
}

TEST(ConnectionTest, TransferFormKeepsPseudoEncodings) {
  Connection a;
  // The negative number shows that the sign survives the transfer, and the final 0 that it counts
  // as an entry and does not end the list.
  const int encs[] = {-314, 16, 0};
  a.peerEncs.assign(encs, 3);
  a.version = Version(4, 1);
  a.framebuffer = Rect(0, 0, 640, 480);
  rdr::MemOutStream out;
  a.serialize(out);
  Connection b;
  rdr::MemInStream in(out.data(), out.length());
  b.unserialize(in);
  ASSERT_EQ(b.peerEncs.length(), 3);
  EXPECT_EQ(b.peerEncs[0], -314);
  EXPECT_EQ(b.peerEncs[1], 16);
  EXPECT_EQ(b.peerEncs[2], 0);
  EXPECT_EQ(b.framebuffer, a.framebuffer);
  EXPECT_EQ(b.version, Version(4, 1));
}

TEST(ConnectionTest, TransferFormCarriesEveryExtensionNameOrFails) {
  Connection a;
  a.version = Version(4, 1);
  // A name of 255 characters still fits the form. The loop then fills the set to its limit with
  // "ext-1", "ext-2" and so on.
  std::vector<std::string> names = {std::string(255, 'n')};
  for (size_t i = names.size(); i < Connection::kMaxPeerExtensions; i++)
    names.push_back("ext-" + std::to_string(i));
  for (const std::string& n : names) a.peerExtensionEnabled(n.c_str(), true);
  // Enabled again, or swapped for another, the set stays within its bound.
  a.peerExtensionEnabled("ext-1", true);
  // Disabling a name frees its place, so enabling it again succeeds although the set was full
  // before.
  a.peerExtensionEnabled("ext-1", false);
  a.peerExtensionEnabled("ext-1", true);
  // The set is full, so a new name closes the connection and must leave no trace in the set.
  EXPECT_THROW(a.peerExtensionEnabled("one too many", true), ConnClose);
  EXPECT_FALSE(a.isPeerExtensionEnabled("one too many"));
  rdr::MemOutStream out;
  a.serialize(out);
  Connection b;
  rdr::MemInStream in(out.data(), out.length());
  b.unserialize(in);
  for (const std::string& n : names) EXPECT_TRUE(b.isPeerExtensionEnabled(n.c_str())) << n;

  // A name the form cannot carry whole fails the transfer.
  Connection c;
  // The set accepts the long name; it is the serializing that fails, not the enabling.
  c.peerExtensionEnabled(std::string(300, 'x').c_str(), true);
  rdr::MemOutStream refused;
  EXPECT_THROW(c.serialize(refused), plat::Exception);

  // A record with more names than a connection may hold is refused.
  rdr::MemOutStream record;
  // This record is written by hand in the order unserialize() reads it. If the transfer form
  // changes, change it here too, or the throw expected below may come from a misread field instead
  // of the name count.
  for (int i = 0; i < 3 + 6; i++) record.writeU8(i < 3 ? 0 : 4);
  for (int i = 0; i < 4; i++) record.writeU32(0);
  record.writeString8("");
  record.writeString8("");
  record.writeU16(0);
  // The count is one above the limit and the loop writes just as many names, so the record is
  // complete and is not refused for missing data.
  record.writeU16(uint16_t(Connection::kMaxPeerExtensions + 1));
  for (size_t i = 0; i <= Connection::kMaxPeerExtensions; i++)
    record.writeString8(("ext-" + std::to_string(i)).c_str());
  PixelFormat().write(record);
  record.writeU8(0);
  Connection d;
  rdr::MemInStream recordIn(record.data(), record.length());
  EXPECT_THROW(d.unserialize(recordIn), plat::Exception);
}

// With no processMsg() running, handleError() returns false and records the close at once, keeping
// the exception's type name for the close information.
TEST(ConnectionTest, HandleErrorClosesOutsideTheMessagePump) {
  Connection conn;
  EXPECT_FALSE(conn.handleError(plat::ProtocolError("bad")));
  EXPECT_EQ(conn.getCloseInfo().reason(), 3u);
  EXPECT_STREQ(conn.getCloseInfo().type(), "ProtocolError");
}

}  // namespace
}  // namespace rfb
