/*
 * Tests the framed streams through their V4 subclasses, mostly by writing messages into memory,
 * checking the frame headers on the wire and reading the payload back. The cases also feed
 * hand-made wire bytes to the reader to cover empty, partial and truncated frames. A V4 header
 * here is two bytes: the top bit marks the last frame and the other 15 bits give the payload
 * length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/rdr/BufferedOutStream.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/OutStreamV4.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"

namespace rdr {
namespace {

// The letters repeat every 23 bytes, which does not divide the 32766-byte frame, so a lost or
// repeated frame shifts the pattern and the comparison fails.
std::string framedPattern(int n) {
  std::string s(size_t(n), '\0');
  for (int i = 0; i < n; i++) s[size_t(i)] = char('a' + i % 23);
  return s;
}

// Frame headers of the messages in `wire`, each as {payload length, last}.
std::vector<std::pair<int, bool>> frames(const uint8_t* wire, int len) {
  std::vector<std::pair<int, bool>> out;
  for (int i = 0; i + 2 <= len;) {
    int n = ((wire[i] & 0x7F) << 8) | wire[i + 1];
    out.emplace_back(n, (wire[i] & 0x80) != 0);
    // Steps over the header and its payload; 80 03 gives {3, true} and moves on by 5.
    i += 2 + n;
  }
  return out;
}

// Asking atEnd before each read lets an empty message return "" without touching a payload byte.
std::string readMsg(InStreamV4& in) {
  EXPECT_TRUE(in.startMsg(true));
  std::string got;
  while (!in.atEnd()) got += char(in.readU8());
  in.endMsg();
  return got;
}

struct FrameCase {
  int size;
  std::vector<std::pair<int, bool>> expect;
};

// A frame carries at most 32766 payload bytes, so 32767 needs a second frame for one byte, and
// 70000 splits into 32766 + 32766 + 4468. An empty message still takes one frame, marked last.
TEST(FramedStream, MessagesAreCutIntoV4Frames) {
  const FrameCase cases[] = {
      {3, {{3, true}}},
      {0, {{0, true}}},
      {32766, {{32766, true}}},
      {32767, {{32766, false}, {1, true}}},
      {70000, {{32766, false}, {32766, false}, {4468, true}}},
  };
  for (const FrameCase& c : cases) {
    MemOutStream mem(200000);
    OutStreamV4 out(&mem);
    std::string msg = framedPattern(c.size);
    out.startMsg();
    out.writeBytes(msg.data(), c.size);
    // Checked while the last frame is still open: for 70000 bytes, 65532 come from ended frames
    // and 4468 from the open one.
    EXPECT_EQ(out.length(), c.size);
    out.endMsg(true);
    EXPECT_EQ(frames(mem.data(), mem.length()), c.expect) << c.size;

    MemInStream wire(mem.data(), mem.length());
    InStreamV4 in(&wire);
    EXPECT_EQ(readMsg(in), msg) << c.size;
  }
  MemOutStream mem;
  OutStreamV4 out(&mem);
  out.startMsg();
  out.writeBytes("abc", 3);
  out.endMsg(true);
  // The literal is split because a hex escape swallows all hex digits after it, and "abc" would
  // become part of \x03.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.data()), 5),
            "\x80\x03"
            "abc");
}

TEST(FramedStream, FlushEndsTheCurrentFrame) {
  MemOutStream mem;
  OutStreamV4 out(&mem);
  out.startMsg();
  out.writeU16(0x0102);
  out.flush();
  out.writeU8(3);
  out.flush();
  out.endMsg(true);
  // The second flush opens a frame that stays empty, so endMsg sends it as {0, true}.
  std::vector<std::pair<int, bool>> expect = {{2, false}, {1, false}, {0, true}};
  EXPECT_EQ(frames(mem.data(), mem.length()), expect);
  MemInStream wire(mem.data(), mem.length());
  InStreamV4 in(&wire);
  EXPECT_EQ(readMsg(in), "\x01\x02\x03");
}

// A sink whose window reaches at most 16384 bytes past its write pointer.
class Sink : public BufferedOutStream {
 public:
  std::string data;

 protected:
  int writeData(const uint8_t* p, int n, bool) override {
    data.append(reinterpret_cast<const char*>(p), size_t(n));
    return n;
  }
};

// The window, not the V4 limit, sets the frame size here: 16384 bytes less the 2-byte header leave
// 16382 for payload. 40000 bytes therefore need at least three frames.
TEST(FramedStream, FramesFollowTheUnderlyingWindow) {
  Sink sink;
  OutStreamV4 out(&sink);
  std::string msg = framedPattern(40000);
  out.startMsg();
  out.writeBytes(msg.data(), 40000);
  out.endMsg(true);
  auto f = frames(reinterpret_cast<const uint8_t*>(sink.data.data()), int(sink.data.size()));
  ASSERT_GE(f.size(), 3u);
  for (auto& fr : f) EXPECT_LE(fr.first, 16382);
  MemInStream wire(sink.data.data(), int(sink.data.size()));
  InStreamV4 in(&wire);
  EXPECT_EQ(readMsg(in), msg);
}

TEST(FramedStream, ReaderJoinsFramesAndSkipsEmptyOnes) {
  const char wire[] =
      "\x00\x00\x00\x02\x12\x34\x80\x02\x56\x78"
      "\x80\x01Z";
  // The explicit length is needed because the wire bytes contain zeros.
  MemInStream mem(wire, 13);
  InStreamV4 in(&mem);
  ASSERT_TRUE(in.startMsg(false));
  EXPECT_EQ(in.readU32(), 0x12345678u);  // across a frame boundary
  EXPECT_TRUE(in.atEnd());
  // Reading past the end throws but leaves the stream in the message, so endMsg still works.
  EXPECT_THROW(in.readU8(), EndOfMsg);
  in.endMsg();
  // Positions count payload only: 4 bytes, although 10 were taken from the wire.
  EXPECT_EQ(in.pos(), 4);
  EXPECT_EQ(readMsg(in), "Z");
}

TEST(FramedStream, ReaderWaitsForDataWithoutLosingIt) {
  TrickleInStream wire;
  InStreamV4 in(&wire);
  wire.feed("\x80", 1);  // half a header
  EXPECT_FALSE(in.startMsg(false));
  // The half header stays unread, so the next startMsg decodes it from its first byte.
  EXPECT_EQ(wire.pos(), 0);

  wire.feed("\x04\x00\x00", 3);
  ASSERT_TRUE(in.startMsg(false));
  EXPECT_THROW(in.readU32(), BlockException);
  EXPECT_EQ(in.pos(), 0);  // back at the message start
  // The rewind goes back to the checkpoint set after the header, so those 2 bytes stay consumed.
  EXPECT_EQ(wire.pos(), 2);
  wire.feed("\x01\x02", 2);
  EXPECT_EQ(in.readU32(), 0x0102u);
  in.endMsg();
}

TEST(FramedStream, EndMsgWithDataLeftThenSkip) {
  MemInStream mem(
      "\x00\x02"
      "ab\x80\x01"
      "c",
      7);
  InStreamV4 in(&mem);
  ASSERT_TRUE(in.startMsg(true));
  in.readU8();
  try {
    in.endMsg();
    FAIL();
  } catch (FrameException& e) {
    EXPECT_STREQ(e.str(), "FramedInStream::endMsg: data left in msg");
  }
  EXPECT_TRUE(in.inMessage());
  // Drops the unread "b" and then the whole second frame with "c".
  in.skipMsg();
  in.endMsg();
  EXPECT_TRUE(mem.atEnd());
}

// Three ways to be cut short: 2 of 5 payload bytes present, half a header, and a complete frame
// that is not the last with no header after it.
TEST(FramedStream, TruncatedFramesEndTheStream) {
  const std::string cases[] = {std::string("\x80\x05"
                                           "ab",
                                           4),
                               std::string("\x80", 1),
                               std::string("\x00\x01"
                                           "a",
                                           3)};
  for (const std::string& c : cases) {
    MemInStream mem(c.data(), int(c.size()));
    InStreamV4 in(&mem);
    EXPECT_THROW(
        {
          in.startMsg(true);
          in.skipMsg();
        },
        EndOfStream);
  }
}

TEST(FramedStream, WriterMisuse) {
  MemOutStream mem;
  OutStreamV4 out(&mem);
  auto message = [](auto f) {
    try {
      f();
    } catch (FrameException& e) {
      return std::string(e.str());
    }
    return std::string("no exception");
  };
  // With no frame open the window is empty, so the write reaches overrun, whose endFrame throws.
  EXPECT_EQ(message([&] { out.writeU32(1); }), "FramedOutStream::endFrame: not in frame");
  EXPECT_EQ(message([&] { out.endMsg(true); }), "FramedOutStream::endMsg: not in frame");
  out.startMsg();
  EXPECT_EQ(message([&] { out.startMsg(); }), "FramedOutStream::startMsg: already in msg");
  out.endMsg(false);
  // The empty message is just its header, already in the target without a flush.
  EXPECT_EQ(mem.length(), 2);
}

}  // namespace
}  // namespace rdr
