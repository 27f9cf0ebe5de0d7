/*
 * Exercises the pipe from both ends on one thread, often with buffers of 8 bytes so that little
 * data is enough to cross from one to the next. Owner is the callback: it counts calls and, if
 * asked, empties the pipe. The first tests follow limits, item placement, shutdown and stored
 * errors; the rest carry the state from one pipe to another, whole and damaged. Reads go through
 * an InStream reference where a name exists on both sides.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemIoStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace rdr {
namespace {

class Owner : public MemIoStream::Callback {
 public:
  void readable(MemIoStream* s) override {
    readables++;
    if (drain) {
      InStream& in = *s;
      in.skip(s->unread());
      // The checkpoint is what hands the buffers back; skipping alone leaves them held for a
      // rewind.
      in.setCheckpoint();
    }
  }
  void writable(MemIoStream*) override { writables++; }
  int bytesBuffered(MemIoStream*) override { return 7; }
  bool writeShutdown(MemIoStream*) override { return false; }

  bool drain = false;
  int readables = 0;
  int writables = 0;
};

std::string readN(InStream& in, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += char(in.readU8());
  return s;
}

TEST(MemIoStream, ByteLimitPushesBackOnTheWriter) {
  // maxBufs 3: the writer may fill three buffers (the limit plus one).
  MemIoStream pipe(nullptr, 4096, 2048);
  EXPECT_EQ(pipe.getMaxBufs(), 3);
  EXPECT_EQ(pipe.spaceAvailable(), 6144);
  std::string data(6144, 'q');
  pipe.writeBytes(data.data(), 6144);
  EXPECT_EQ(pipe.spaceAvailable(), 0);
  try {
    pipe.writeU8(1);
    FAIL();
  } catch (OutStreamFull& e) {
    EXPECT_STREQ(e.str(), "MemIoStream: maxBufs exceeded");
  }

  Owner owner;
  owner.drain = true;
  MemIoStream drained(&owner, 4096, 2048);
  drained.writeBytes(data.data(), 6144);
  drained.writeU8(1);  // the readable callback frees buffers
  // Giving back two buffers ends the full state, so writable is reported once, and only the new
  // byte is left to read.
  EXPECT_EQ(owner.readables, 1);
  EXPECT_EQ(owner.writables, 1);
  EXPECT_EQ(drained.unread(), 1);
  EXPECT_EQ(drained.bytesBuffered(), 7);
}

TEST(MemIoStream, ItemsNeverSpanBuffersAndReaderSeesNoGap) {
  MemIoStream pipe(nullptr, -1, 8);
  InStream& in = pipe;
  pipe.writeBytes("abcdef", 6);
  pipe.writeU32(0x01020304);  // two bytes left: starts a new buffer
  pipe.flush();
  // This is 6 + 4; the two unused bytes at the end of the first buffer do not count.
  EXPECT_EQ(pipe.length(), 10);
  EXPECT_EQ(readN(in, 6), "abcdef");
  EXPECT_EQ(in.readU32(), 0x01020304u);
  EXPECT_EQ(pipe.pos(), 10);
  EXPECT_THROW(in.readU8(), BlockException);
  EXPECT_EQ(pipe.pos(), 0);  // back at the checkpoint in the head buffer

  // Seven bytes reach one byte into the second buffer, so the checkpoint releases the first. The
  // failed read then falls back to 7, not 8, with 3 bytes left.
  in.skip(7);
  in.setCheckpoint();
  in.readU8();
  EXPECT_THROW(in.readU32(), BlockException);
  EXPECT_EQ(pipe.pos(), 7);
  EXPECT_EQ(pipe.unread(), 3);
}

TEST(MemIoStream, ShutdownDrainsThenEnds) {
  Owner owner;
  MemIoStream pipe(&owner);
  InStream& in = pipe;
  pipe.writeBytes("hi", 2);
  // Closing flushes, which makes the single readable call; the two bytes can still be read
  // afterwards.
  EXPECT_FALSE(pipe.shutdownWrite());  // the owner's answer
  EXPECT_EQ(owner.readables, 1);
  EXPECT_EQ(readN(in, 2), "hi");
  try {
    in.readU8();
    FAIL();
  } catch (EndOfStream& e) {
    EXPECT_STREQ(e.str(), "End of in-memory IO stream");
  }
  try {
    pipe.writeU8(1);
    FAIL();
  } catch (PipeException& e) {
    EXPECT_STREQ(e.str(), "Stream closed for writing");
  }
}

TEST(MemIoStream, StoredErrorFollowsTheData) {
  MemIoStream pipe;
  InStream& in = pipe;
  pipe.writeU8(9);
  pipe.flush();
  // The error is set while a byte is unread and must wait for it; its type and number survive the
  // copy.
  pipe.setError(plat::SystemException("recv", ECONNRESET));
  EXPECT_EQ(in.readU8(), 9);
  try {
    in.readU8();
    FAIL();
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), ECONNRESET);
  }
  EXPECT_THROW(MemIoStream(nullptr, -1, 2).writeU32(1), plat::Exception);  // item > buffer
}

std::string stateOf(MemIoStream& s) {
  MemOutStream out;
  s.writeState(out);
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

// A pipe whose head buffer ends short of its size (an item moved on to the
// next buffer), with a checkpoint and a read pointer in the middle.
void fill(MemIoStream& pipe) {
  InStream& in = pipe;
  pipe.writeBytes("abcdef", 6);
  // These are the characters 1234. Only 2 of 8 bytes are free, so they open the second buffer, and
  // XY follows them there.
  pipe.writeU32(0x31323334);
  pipe.writeBytes("XY", 2);
  pipe.flush();
  in.skip(2);
  in.setCheckpoint();
  in.skip(1);
}

TEST(MemIoStream, StateRoundTripKeepsEveryByte) {
  MemIoStream src(nullptr, 100, 8);
  fill(src);
  std::string state = stateOf(src);

  MemIoStream dst(nullptr, -1, 8);
  MemInStream in(state.data(), int(state.size()));
  dst.readState(in);
  EXPECT_TRUE(in.atEnd());
  EXPECT_EQ(dst.pos(), 3);
  EXPECT_EQ(dst.length(), 12);
  // A limit of 100 with buffers of 8 gives 13 + 1 = 14, which dst takes over from the state in
  // place of its own.
  EXPECT_EQ(dst.getMaxBufs(), src.getMaxBufs());
  EXPECT_EQ(stateOf(dst), state);

  InStream& r = dst;
  // Reading, rewinding to the checkpoint at 2 and writing on show that the restored pointers work
  // together.
  EXPECT_EQ(readN(r, 3), "def");
  r.rewind();
  EXPECT_EQ(dst.pos(), 2);
  EXPECT_EQ(readN(r, 10), "cdef1234XY");
  dst.writeU8('!');
  dst.flush();
  EXPECT_EQ(r.readU8(), '!');
}

// The serialised fields, to build good and damaged states.
struct State {
  // The defaults make a valid state for buffers of 8: 6 and 4 bytes of data, the read pointer at
  // 3, the checkpoint at 2 and the write pointer at the end of the 4.
  uint32_t maxBufs = 13, readIdx = 0, writeIdx = 1;
  uint8_t closed = 0;
  std::vector<std::string> bufs = {"abcdef", "1234"};
  uint32_t readOff = 3, readEnd = 6, cpOff = 2, cpPos = 2;
  uint8_t rew = 1;
  uint32_t writeOff = 4, writeEnd = 8;
  uint32_t count() const {
    return countOverride >= 0 ? uint32_t(countOverride) : uint32_t(bufs.size());
  }
  // Negative means the true number; another value makes the count disagree with the buffers that
  // follow it.
  int64_t countOverride = -1;
  int truncate = 0;

  // The order and widths must match writeState.
  std::string bytes() const {
    MemOutStream out;
    out.writeU32(maxBufs);
    out.writeU32(readIdx);
    out.writeU32(writeIdx);
    out.writeU8(closed);
    out.writeU32(count());
    for (const std::string& b : bufs) {
      out.writeU32(uint32_t(b.size()));
      out.writeBytes(b.data(), int(b.size()));
    }
    for (uint32_t v : {readOff, readEnd, cpOff, cpPos}) out.writeU32(v);
    out.writeU8(rew);
    out.writeU32(writeOff);
    out.writeU32(writeEnd);
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length() - truncate));
  }
};

TEST(MemIoStream, DamagedStateIsRejectedAndChangesNothing) {
  {
    // The undamaged state has to be accepted first, or the rejections below would say nothing
    // about the damage.
    MemIoStream good(nullptr, -1, 8);
    std::string s = State().bytes();
    MemInStream in(s.data(), int(s.size()));
    good.readState(in);
    EXPECT_EQ(good.pos(), 3);
  }
  // Each entry breaks a rule that readState checks or, in the last, ends the input early. In the
  // overflow case 2147483646 - 2 + 10 passes the largest 32-bit position.
  const std::vector<std::pair<const char*, std::function<void(State&)>>> damage = {
      {"huge count", [](State& s) { s.countOverride = 0x7FFFFFFF; }},
      {"no buffers", [](State& s) { s.countOverride = 0; }},
      {"write index past count", [](State& s) { s.writeIdx = 2; }},
      {"read after write", [](State& s) { s.readIdx = 2, s.writeIdx = 1; }},
      {"buffer overlong", [](State& s) { s.bufs[0] = "abcdefghi"; }},
      {"read past data", [](State& s) { s.readEnd = 7; }},
      {"read ptr past end", [](State& s) { s.readOff = 6, s.readEnd = 5; }},
      {"checkpoint after read", [](State& s) { s.cpOff = 4; }},
      {"write ptr not at data end", [](State& s) { s.writeOff = 3; }},
      {"write end past buffer", [](State& s) { s.writeEnd = 9; }},
      {"spare holding data", [](State& s) { s.bufs.push_back("zz"); }},
      {"bad flag", [](State& s) { s.rew = 2; }},
      {"zero limit", [](State& s) { s.maxBufs = 0; }},
      {"position overflow", [](State& s) { s.cpPos = 0x7FFFFFFE; }},
      {"truncated", [](State& s) { s.truncate = 3; }},
  };
  for (auto& [name, change] : damage) {
    State st;
    change(st);
    std::string s = st.bytes();
    MemIoStream dst(nullptr, -1, 8);
    // These two bytes must outlive the rejected state, with length and position unchanged.
    dst.writeBytes("ok", 2);
    dst.flush();
    MemInStream in(s.data(), int(s.size()));
    EXPECT_THROW(dst.readState(in), plat::Exception) << name;
    EXPECT_EQ(dst.length(), 2) << name;
    EXPECT_EQ(dst.pos(), 0) << name;
    InStream& r = dst;
    EXPECT_EQ(readN(r, 2), "ok") << name;
  }
}

}  // namespace
}  // namespace rdr
