#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/BufferedInStream.h"
#include "kqcore/base/rdr/BufferedOutStream.h"
#include "kqcore/base/rdr/HexInStream.h"
#include "kqcore/base/rdr/MaxOutBufferSize.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"

namespace rdr {
namespace {

std::string pattern(int n) {
  std::string s(size_t(n), '\0');
  for (int i = 0; i < n; i++) s[size_t(i)] = char(i * 31 + i / 256);
  return s;
}

// Source that hands out what has been fed, at most `chunk` bytes per read,
// and nothing (0) when it runs dry.
class FedInStream : public BufferedInStream {
 public:
  explicit FedInStream(int bufferSize = -1, int chunk = 1 << 30)
      : BufferedInStream(bufferSize), chunk(chunk) {}
  void feed(const std::string& s) { data += s; }

 protected:
  int readData(uint8_t* buf, int length) override {
    int n = int(data.size() - used);
    if (n > length) n = length;
    if (n > chunk) n = chunk;
    std::memcpy(buf, data.data() + used, size_t(n));
    used += size_t(n);
    return n;
  }

 private:
  std::string data;
  size_t used = 0;
  int chunk;
};

TEST(BufferedInStream, UnitLargerThanTheBufferNeedsANonRewindableStream) {
  std::string msg = pattern(20000);
  for (bool rewindable : {true, false}) {
    SCOPED_TRACE(rewindable);
    FedInStream in(-1, 3000);
    in.setRewindable(rewindable);
    in.feed(msg);
    std::vector<uint8_t> got(20000);
    if (rewindable) {
      try {
        (void)in.readBytes(got.data(), 20000);
        FAIL();
      } catch (plat::Exception& e) {
        EXPECT_STREQ(e.str(), "InStream overrun: buffer size exceeded");
      }
    } else {
      const uint8_t* p = in.readBytes(got.data(), 20000);
      EXPECT_EQ(std::memcmp(p, msg.data(), 20000), 0);
      EXPECT_EQ(in.pos(), 20000);
    }
  }
}

TEST(BufferedInStream, RunningDryRewindsAndKeepsTheCheckpointedBytes) {
  FedInStream in(64, 5);
  std::string msg = pattern(300);
  in.feed(msg.substr(0, 10));
  in.readU32();
  in.setCheckpoint();
  EXPECT_THROW((void)in.readBytes(nullptr, 20), BlockException);
  EXPECT_EQ(in.pos(), 4);
  // Many refills move the window through the small buffer; every unit still
  // reads back from its checkpoint.
  in.feed(msg.substr(10));
  for (int at = 4; at + 20 <= 300; at += 20) {
    uint8_t buf[20];
    const uint8_t* p = in.readBytes(buf, 20);
    ASSERT_EQ(std::memcmp(p, msg.data() + at, 20), 0) << at;
    in.setCheckpoint();
  }
}

TEST(BufferedInStream, UnreadBytesTravelAsState) {
  FedInStream a;
  a.feed("hello world");
  a.skip(6);  // the whole text is in the window now
  MemOutStream state;
  a.writeUnread(state);
  EXPECT_EQ(state.length(), 4 + 5);

  FedInStream b(8);
  MemInStream s1(state.data(), state.length());
  b.readUnread(s1);
  uint8_t buf[5];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.readBytes(buf, 5)), 5), "world");

  struct Case {
    const char* bytes;
    int len;
  } tooMuch[] = {{"\x00\x00\x00\x05world", 9}, {"\xFF\xFF\xFF\xF0", 4}};
  for (auto& c : tooMuch) {
    FedInStream small(4);
    MemInStream s(c.bytes, c.len);
    try {
      small.readUnread(s);
      FAIL();
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.str(), "Too much data for InStream buffer");
    }
  }
}

// Sink that takes nothing unless it may wait; records every call.
class StallingSink : public BufferedLazyOutStream {
 public:
  using BufferedLazyOutStream::BufferedLazyOutStream;
  std::vector<std::pair<int, bool>> calls;  // buffer size, wait
  std::string data;

 protected:
  int writeData(const uint8_t* p, int n, bool wait) override {
    calls.push_back({bufferSize, wait});
    if (!wait) return 0;
    data.append(reinterpret_cast<const char*>(p), size_t(n));
    return n;
  }
};

TEST(BufferedOutStream, GrowsToItsMaximumBeforeWaiting) {
  StallingSink out(16384, 65536);
  std::string msg = pattern(65537);
  out.writeBytes(msg.data(), 100);
  EXPECT_EQ(out.bytesBuffered(), 100);
  EXPECT_EQ(out.spaceAvailable(), 65536 - 100);
  out.writeBytes(msg.data() + 100, 65437);
  // The window reaches 16384 bytes past ptr, so the full-size buffer is
  // tried twice without waiting before the writer waits.
  std::vector<std::pair<int, bool>> expected = {
      {16384, false}, {32768, false}, {65536, false}, {65536, false}, {65536, true}};
  EXPECT_EQ(out.calls, expected);
  EXPECT_EQ(out.data, msg.substr(0, 65536));
  EXPECT_EQ(out.length(), 65537);

  out.calls.clear();
  out.setLazy(true);
  out.flush();
  EXPECT_EQ(out.bytesBuffered(), 1);  // a lazy flush never waits
  out.setLazy(false);                 // writes the rest, waiting
  EXPECT_EQ(out.bytesBuffered(), 0);
  EXPECT_EQ(out.data, msg);
  EXPECT_EQ(out.calls.back(), std::make_pair(65536, true));
}

TEST(BufferedOutStream, LazyStreamNeverWaitsAndRefusesWhatDoesNotFit) {
  StallingSink out(16384, 65536);
  out.setLazy(true);
  std::string msg = pattern(65537);
  out.writeBytes(msg.data(), 65536);
  EXPECT_THROW(out.writeBytes(msg.data() + 65536, 1), OutStreamFull);
  for (const auto& c : out.calls) EXPECT_FALSE(c.second) << "waited at buffer size " << c.first;
  // Nothing already buffered is lost: it all goes once the sink may wait.
  EXPECT_EQ(out.bytesBuffered(), 65536);
  out.setLazy(false);
  EXPECT_EQ(out.data, msg.substr(0, 65536));
}

// Sink that takes everything; records the size of every call.
class TakingSink : public BufferedLazyOutStream {
 public:
  using BufferedLazyOutStream::BufferedLazyOutStream;
  std::vector<int> calls;

 protected:
  int writeData(const uint8_t*, int n, bool) override {
    calls.push_back(n);
    return n;
  }
};

// Data moves on once a window's worth is pending: 16384 bytes unless the
// window is made larger, when the buffer grows to gather it instead.
TEST(BufferedOutStream, DataMovesOnOnceAWindowsWorthIsPending) {
  const struct {
    int window;
    std::vector<int> calls;
  } cases[] = {
      {0, {16384, 16384, 16384, 16384, 16384, 16384}}, {65536, {65536, 32768}}, {1 << 20, {98304}}};
  std::string chunk = pattern(1024);
  for (const auto& c : cases) {
    TakingSink out(16384, 1 << 20);
    out.setLazy(true);
    if (c.window) out.setWindowLimit(c.window);
    for (int i = 0; i < 96; i++) out.writeBytes(chunk.data(), 1024);
    out.flush();
    EXPECT_EQ(out.calls, c.calls) << c.window;
    EXPECT_EQ(out.length(), 96 * 1024);
  }
}

// Sink that takes what its budget allows, then nothing until it is given
// more, without waiting.
class TricklingSink : public BufferedLazyOutStream {
 public:
  using BufferedLazyOutStream::BufferedLazyOutStream;
  int budget = 0;
  std::string data;

 protected:
  int writeData(const uint8_t* p, int n, bool) override {
    n = std::min(n, budget);
    budget -= n;
    data.append(reinterpret_cast<const char*>(p), size_t(n));
    return n;
  }
};

// A sink that takes part of what is pending at each write gets every byte
// once, in order, whether the buffer grows (the backlog mounts) or stays at
// its maximum (its pending bytes move to the front to make room); items of
// any size keep their place across the buffer's end.
TEST(BufferedOutStream, PartlyTakenBytesArriveWholeAndInOrder) {
  const struct {
    int take, maxBufferSize;
  } cases[] = {{1000, 1 << 20}, {10000, 1 << 20}, {20000, 1 << 20}, {1000, 16384}, {9000, 32768}};
  std::string msg = pattern(300000);
  for (const auto& c : cases) {
    TricklingSink out(16384, c.maxBufferSize);
    out.setLazy(true);
    size_t at = 0;
    auto give = [&] {
      out.budget = c.take;
      out.flush();
    };
    for (int k = 0; at < msg.size(); k++) {
      out.budget = c.take;
      // Bytes and big-endian numbers, so items straddle the window's end.
      size_t n = std::min<size_t>(msg.size() - at, size_t(1 + (k * 37) % 3000));
      if (k % 5 == 4 && n >= 4) {
        out.writeU32(uint32_t(uint8_t(msg[at])) << 24 | uint32_t(uint8_t(msg[at + 1])) << 16 |
                     uint32_t(uint8_t(msg[at + 2])) << 8 | uint32_t(uint8_t(msg[at + 3])));
        n = 4;
      } else {
        out.writeBytes(msg.data() + at, int(n));
      }
      at += n;
      // A stream at its maximum gives room only as the sink takes.
      while (out.bytesBuffered() > c.maxBufferSize - 3004) give();
    }
    while (out.bytesBuffered() > 0) give();
    EXPECT_EQ(out.data, msg) << c.take << " " << c.maxBufferSize;
    EXPECT_EQ(out.length(), int(msg.size()));
    EXPECT_LE(out.getBufferSize(), c.maxBufferSize);
  }
}

TEST(BufferedOutStream, TraceDumpsWhatTheSinkTakes) {
  StallingSink out(16, 16);
  out.setTrace(true);
  out.writeBytes("hi", 2);
  testing::internal::CaptureStderr();
  out.flush();
  std::string dump = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump.rfind(" --> 68 69 ", 0), 0u) << dump;
}

TEST(MaxOutBufferSize, NewStreamsFollowTheParameter) {
  plat::IntParameter* param = plat::Configuration::global().getIntParam("MaxOutBufferSize");
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->getValue(), kDefaultMaxOutBufferSize);
  EXPECT_EQ(StallingSink().getMaxBufferSize(), kDefaultMaxOutBufferSize);
  StallingSink before;
  EXPECT_TRUE(plat::Configuration::global().set("MaxOutBufferSize", "65536", 10));
  EXPECT_FALSE(plat::Configuration::global().set("MaxOutBufferSize", "1000", 10));
  EXPECT_EQ(StallingSink().getMaxBufferSize(), 65536);
  EXPECT_EQ(StallingSink(-1, 100).getMaxBufferSize(), 16384);  // never below the buffer
  EXPECT_EQ(before.getMaxBufferSize(), kDefaultMaxOutBufferSize);
  param->unsetParam(10, true);
  EXPECT_EQ(maxOutBufferSize(), kDefaultMaxOutBufferSize);
}

TEST(HexInStream, DecodesDigitPairs) {
  struct Case {
    const char* text;
    std::string bytes;  // decoded before the end or the error
    bool bad;           // ends with "Invalid hex digit"
  } cases[] = {
      {"0aFF", "\x0a\xff", false}, {"0g", "", true}, {"g0", "", true},
      {"0a\n", "\x0a", true},  // the line end itself is refused
      {"0a 1b", "", true},     // the bad pair spoils its chunk
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    MemInStream text(c.text, int(std::strlen(c.text)));
    HexInStream in(&text);
    std::string got;
    bool bad = false;
    try {
      for (;;) got += char(in.readU8());
    } catch (EndOfStream&) {
    } catch (plat::Exception& e) {
      bad = true;
      EXPECT_STREQ(e.str(), "Invalid hex digit");
    }
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(got, c.bytes);
  }
}

TEST(HexInStream, WaitsForTheSecondDigitWithoutLosingTheFirst) {
  TrickleInStream text;
  HexInStream in(&text);
  text.feed("4");
  EXPECT_FALSE(in.check(false, 1));
  text.feed("1424");
  EXPECT_EQ(in.readU8(), 0x41);
  EXPECT_EQ(in.readU8(), 0x42);
  EXPECT_THROW(in.readU8(), BlockException);
}

}  // namespace
}  // namespace rdr
