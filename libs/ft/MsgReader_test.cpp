/*
 * Checks the wire format from both ends. Writer calls run against a TestConnection that collects
 * payloads, which are compared with bytes built by hand; the bytes then go through a Peer into the
 * reader, whose calls the Recorder turns into text. Feeding the same bytes whole and one at a time
 * shows that the reader can stop and resume at any point of a message. Compressed messages also
 * depend on state kept from message to message, so those tests take care over which writer and
 * reader they reuse.
 */
#include <zlib.h>

#include <functional>

#include "libs/ft/MsgTestSupport_test.h"
#include "libs/ft/MsgTypes.h"
#include "libs/ft/PartialShareEnum.h"

namespace ft::test {
namespace {

// What one writer's deflate stream makes of `data` as its first message.
std::string deflated(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
  // The extra 64 bytes hold what deflate adds to short input that does not shrink: stream header,
  // block overhead and the flush marker.
  std::string out(data.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  // The flush mode has to be the writer's own. Z_FINISH would close the stream and append a
  // checksum, and the bytes would no longer match.
  EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// `write` must produce exactly one message. `bytes` is its payload without the V4 frame, and
// `calls` is what the Recorder holds after reading it.
struct Golden {
  const char* what;
  std::function<void(MsgWriter&)> write;
  std::string bytes;
  std::vector<std::string> calls;
};

// Every message type as the writer lays it out, and what the reader makes
// of it, whole and byte by byte.
TEST(FtMessages, GoldenBytesWrittenAndReadBack) {
  std::vector<plat::SharedPtr<FileMetadata>> list{entry("docs/a.txt", 5, 0), entry("docs", 0, 1)};
  const std::string fileBytes = "hello, hello, hello";
  const Golden cases[] = {
      {"ShareCtrl",
       [](MsgWriter& w) { EXPECT_EQ(w.writeShareCtrl(7, false, 0x80), 13); },
       u32(1) + u32(7) + u8(0) + u32(0x80),
       {"ShareCtrl 7 0 0x80"}},
      {"ShareCtrl withdraw",
       [](MsgWriter& w) { EXPECT_EQ(w.writeShareCtrl(7, true, 0), 13); },
       u32(1) + u32(7) + u8(1) + u32(0),
       {"ShareCtrl 7 1 0x0"}},
      {"ReqShare",
       [](MsgWriter& w) { EXPECT_EQ(w.writeReqShare(3, "docs", 1), 8); },
       u32(2) + u32(3) + str32("docs") + u32(1),
       {"ReqShare 3 'docs' 1"}},
      {"ShareData",
       [&](MsgWriter& w) {
         PartialShareEnum all(list, 0, "", 0);
         // The result counts entries, not bytes, and the enumeration is used up because both
         // fitted.
         EXPECT_EQ(w.writeShareData(5, all), 2);
         EXPECT_EQ(all.current(), nullptr);
       },
       u32(3) + u32(5) + u32(2) + entryBytes("docs/a.txt", 5, 0) + entryBytes("docs", 0, 1),
       {"Entry 5 'docs/a.txt' size=5 flags=0 times=1,2,3 [UNIX:\x81\xa4]",
        "Entry 5 'docs' size=0 flags=1 times=1,2,3 [UNIX:\x81\xa4]"}},
      {"ShareData EOF",
       [](MsgWriter& w) { EXPECT_EQ(w.writeShareDataEOF(5), 12); },
       u32(3) + u32(5) + u32(0),
       {"ShareEof 5"}},
      {"ReqFile",
       [](MsgWriter& w) { EXPECT_EQ(w.writeReqFile("a/b", kId, 100, 10, 50, 1), 27); },
       u32(4) + str32("a/b") + u32(1) + u32(2) + u64(100) + u64(10) + u64(50) + u8(1),
       {"ReqFile 'a/b' (1,2) 100 10 50 1"}},
      {"UpdateByteLimit",
       [](MsgWriter& w) { EXPECT_EQ(w.writeUpdateByteLimit(kId, 1ull << 40), 20); },
       u32(5) + u32(1) + u32(2) + u64(1ull << 40),
       {"Limit (1,2) 1099511627776"}},
      {"FileData",
       [&](MsgWriter& w) {
         rdr::MemInStream src(fileBytes.data(), int(fileBytes.size()));
         // The limit of 100 is above the 19 bytes of the source, so a single message takes them
         // all and leaves the source at its end.
         EXPECT_EQ(w.writeFileData(kId, src, 100, false), int(fileBytes.size()));
         EXPECT_TRUE(src.atEnd());
       },
       u32(6) + u32(1) + u32(2) + u16(uint16_t(fileBytes.size())) + fileBytes,
       {"Data (1,2) " + fileBytes}},
      {"FileData EOF",
       [](MsgWriter& w) { EXPECT_TRUE(w.writeFileEOF(kId)); },
       u32(6) + u32(1) + u32(2) + u16(0),
       {"Eof (1,2)"}},
      {"FileError",
       [](MsgWriter& w) { EXPECT_TRUE(w.writeFileError(kId, "gone")); },
       u32(7) + u32(1) + u32(2) + str32("gone"),
       {"Error (1,2) gone"}},
      {"FileError without text",
       [](MsgWriter& w) { EXPECT_TRUE(w.writeFileError(kId, nullptr)); },
       u32(7) + u32(1) + u32(2) + str32(""),
       {"Error (1,2) "}},
      {"AbortFile",
       [](MsgWriter& w) { EXPECT_TRUE(w.writeAbortFile(kId)); },
       u32(8) + u32(1) + u32(2),
       {"Abort (1,2)"}},
      {"ReleaseShare",
       [](MsgWriter& w) { EXPECT_EQ(w.writeReleaseShare(5), 8); },
       u32(9) + u32(5),
       {"Release 5"}},
      {"FileDataCompressed",
       [&](MsgWriter& w) {
         rdr::MemInStream src(fileBytes.data(), int(fileBytes.size()));
         // Still 19, the source bytes consumed; the deflated size appears only in the message's
         // u16 length.
         EXPECT_EQ(w.writeFileData(kId, src, 100, true), int(fileBytes.size()));
       },
       u32(10) + u32(1) + u32(2) + u16(uint16_t(deflated(fileBytes).size())) + deflated(fileBytes),
       {"Data (1,2) " + fileBytes}},
  };
  // Each case gets its own writer, because deflated() predicts only the first message of a fresh
  // stream.
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.what);
    TestConnection conn;
    TestExtension ext;
    MsgWriter writer(&conn, &ext);
    c.write(writer);
    // Fatal for this test, since payloads[0] below needs an element to exist.
    ASSERT_EQ(conn.writer.payloads.size(), 1u);
    EXPECT_EQ(conn.writer.payloads[0], c.bytes);
    for (bool byteByByte : {false, true}) {
      Peer peer;
      peer.send(c.bytes, byteByByte);
      EXPECT_EQ(peer.recorder.calls, c.calls);
      // Peer counts a message only once processMsg returns true, so the unfinished passes of the
      // bytewise run add nothing.
      EXPECT_EQ(peer.handled, 1);
    }
  }
}

// Optional trailing fields a peer leaves out take their defaults.
TEST(FtMessages, MissingOptionalFieldsTakeDefaults) {
  const struct {
    std::string bytes;
    const char* call;
  } cases[] = {
      {u32(1) + u32(7) + u8(0), "ShareCtrl 7 0 0x0"},
      {u32(2) + u32(3), "ReqShare 3 '' 0"},
      {u32(2) + u32(3) + str32("x"), "ReqShare 3 'x' 0"},
      {u32(4) + str32("f") + u32(1) + u32(2) + u64(9),
       "ReqFile 'f' (1,2) 9 0 18446744073709551615 0"},
      {u32(4) + str32("f") + u32(1) + u32(2) + u64(9) + u64(4),
       "ReqFile 'f' (1,2) 9 4 18446744073709551615 0"},
  };
  for (const auto& c : cases) {
    // Bytewise feeding matters here: the reader must tell a field that is absent because the
    // message ended from one whose bytes have not arrived yet.
    for (bool byteByByte : {false, true}) {
      Peer peer;
      peer.send(c.bytes, byteByByte);
      EXPECT_EQ(peer.recorder.calls, std::vector<std::string>{c.call});
    }
  }
}

// Strings from the peer are bounded and repaired; unknown types and
// invalid names end the message processing with an error.
TEST(FtMessages, RefusedInput) {
  // `error` need only be part of the exception's text. Type 11 is one past the highest known type.
  // A zero length, which ends the file in type 6, is refused in type 10, and "abc" is no zlib
  // header, hence inflate's -3 (Z_DATA_ERROR).
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {u32(11), "Unexpected PDU type: 11"},
      {u32(0), "Unexpected PDU type: 0"},
      {u32(7) + u32(1) + u32(2) + u32(1025) + std::string(1025, 'x'),
       "String exceeds maximum length"},
      {u32(3) + u32(5) + u32(1) + entryBytes("a/../b", 0, 0), "Filename cannot be . or .."},
      {u32(10) + u32(1) + u32(2) + u16(0), "Assertion 'dataLenPending != 0'"},
      {u32(10) + u32(1) + u32(2) + u16(3) + "abc", "ft::MsgReader: inflate failed: -3"},
  };
  for (const auto& c : cases) {
    Peer peer;
    try {
      peer.send(c.bytes);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const plat::Exception& e) {
      EXPECT_NE(std::strstr(e.str(), c.error), nullptr) << e.str();
    }
  }
  Peer peer;
  // The byte 0xff can never occur in UTF-8. It is replaced by U+FFFD, the bytes ef bf bd, and the
  // message is still delivered.
  peer.send(u32(7) + u32(1) + u32(2) + str32("bad \xff byte"));
  EXPECT_EQ(peer.recorder.calls, std::vector<std::string>{"Error (1,2) bad \xef\xbf\xbd byte"});
}

// A listing of fewer entries than announced ends with what arrived; one of
// none is the end of the share.
TEST(FtMessages, ListingCounts) {
  Peer peer;
  // Announces two entries but carries one. The end of the frame completes the message, and no
  // ShareEof follows until the explicit zero count.
  peer.send(u32(3) + u32(5) + u32(2) + entryBytes("a", 1, 0));
  peer.send(u32(3) + u32(5) + u32(0));
  EXPECT_EQ(peer.recorder.calls,
            (std::vector<std::string>{"Entry 5 'a' size=1 flags=0 times=1,2,3 [UNIX:\x81\xa4]",
                                      "ShareEof 5"}));
  EXPECT_EQ(peer.handled, 2);
}

// Data goes to the handler as it arrives, straight from the stream.
TEST(FtMessages, FileDataInPieces) {
  Peer peer;
  const std::string bytes = Peer::frame(u32(6) + u32(1) + u32(2) + u16(10) + "0123456789");
  // The frame takes 2 bytes and type, id and length take 14, so the first 18 bytes bring "01". The
  // next feed brings "23" and the last "456789": three data calls, which the Recorder merges into
  // one line.
  peer.raw.feed(bytes.data(), 18);
  peer.pump();
  peer.raw.feed(bytes.data() + 18, 2);
  peer.pump();
  peer.raw.feed(bytes.data() + 20, int(bytes.size()) - 20);
  peer.pump();
  EXPECT_EQ(peer.recorder.dataCalls, 3);
  EXPECT_EQ(peer.recorder.calls, std::vector<std::string>{"Data (1,2) 0123456789"});
  EXPECT_EQ(peer.handled, 1);
}

// The compressed messages of one writer are one zlib stream: they decode in
// order and not otherwise.
TEST(FtMessages, CompressedMessagesDecodeOnlyInOrder) {
  TestConnection conn;
  TestExtension ext;
  MsgWriter writer(&conn, &ext);
  const std::string first(3000, 'a');
  const std::string second = "and then something else, " + std::string(2000, 'b');
  for (const std::string* s : {&first, &second}) {
    rdr::MemInStream src(s->data(), int(s->size()));
    // Both texts are far below the message limit, so each becomes exactly one payload.
    EXPECT_EQ(writer.writeFileData(kId, src, 65535, true), int(s->size()));
  }
  ASSERT_EQ(conn.writer.payloads.size(), 2u);
  for (bool byteByByte : {false, true}) {
    Peer inOrder;
    inOrder.send(conn.writer.payloads, byteByByte);
    EXPECT_EQ(inOrder.recorder.calls, std::vector<std::string>{"Data (1,2) " + first + second});
  }
  Peer reversed;
  // The zlib header went out with the first payload only, so a fresh inflater cannot start at the
  // second.
  EXPECT_THROW(reversed.send(conn.writer.payloads[1]), plat::Exception);
  // A reset reader starts a new stream, as the reset writer does.
  Peer again;
  again.send(conn.writer.payloads[0]);
  // Both ends must reset at the same point between messages; otherwise the reader would take the
  // new stream's header for more data of the old one.
  writer.reset();
  again.reader.reset();
  rdr::MemInStream src(second.data(), int(second.size()));
  writer.writeFileData(kId, src, 65535, true);
  // Index 2, because the writer's two earlier payloads are still in the list.
  again.send(conn.writer.payloads[2]);
  EXPECT_EQ(again.recorder.calls, std::vector<std::string>{"Data (1,2) " + first + second});
}

}  // namespace
}  // namespace ft::test
