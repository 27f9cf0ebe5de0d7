#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/TestFreedArrays.h"
#include "kqcore/base/rdr/BufferedOutStream.h"
#include "kqcore/base/rdr/CircularInStream.h"
#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "kqcore/base/rdr/HexOutStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/NullOutStream.h"
#include "kqcore/base/rdr/WrapperOutStream.h"

namespace rdr {
namespace {

std::string text(MemOutStream& out) {
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

TEST(MemOutStream, LimitAndTermination) {
  MemOutStream out(16, 100);
  for (int i = 0; i < 100; i++) out.writeU8('a');
  try {
    out.writeU8('b');
    FAIL();
  } catch (OutStreamFull& e) {
    EXPECT_STREQ(e.str(), "OutStream full");
  }
  EXPECT_EQ(out.spaceAvailable(), 0);
  out.terminateString();
  EXPECT_EQ(out.length(), 101);
  EXPECT_EQ(out.data()[100], 0);
  out.terminateString();  // already terminated
  EXPECT_EQ(out.length(), 101);

  MemOutStream lazy(0);
  EXPECT_EQ(lazy.data(), nullptr);
  plat::DString s;
  lazy.takeString(s);
  EXPECT_STREQ(s.c_str(), "");
  lazy.writeBytes("hello", 5);
  lazy.takeString(s);
  EXPECT_STREQ(s.c_str(), "hello");
  EXPECT_EQ(lazy.length(), 0);

  MemOutStream grow(4);
  grow.writeBytes("0123456789", 10);  // jumps straight to the needed size
  plat::MBuf<unsigned char> buf;
  grow.takeBuffer(buf);
  EXPECT_EQ(buf.length(), 10);
  EXPECT_EQ(buf[9], '9');
}

// Runs use(wipe, chunk) without and with wiping, `chunk` holding copies of a
// secret: without, the watch sees at least `unwiped` buffers freed holding
// it; with, none.
template <typename Use>
void expectWipingLeavesNoCopies(int unwiped, Use use) {
  const std::string secret = "SECRET-0123456789";
  std::string chunk;
  while (chunk.size() < 512) chunk += secret;
  for (bool wipe : {false, true}) {
    SCOPED_TRACE(wipe);
    plat::FreedArrayWatch watch(secret);
    use(wipe, chunk);
    if (wipe) {
      EXPECT_EQ(watch.count(), 0);
    } else {
      EXPECT_GE(watch.count(), unwiped) << "the watch sees unwiped buffers";
    }
  }
}

// Written in pieces, the stream grows several times; every buffer it frees
// on the way, and the last one, must hold no copy of a secret.
TEST(MemOutStream, WipingStreamLeavesNoCopies) {
  expectWipingLeavesNoCopies(4, [](bool wipe, const std::string& chunk) {
    MemOutStream out;
    out.setWipe(wipe);
    for (int i = 0; i < 8; i++) out.writeBytes(chunk.data(), int(chunk.size()));
    plat::DString text;
    out.takeString(text);
    plat::secureZero(text.data(), size_t(text.length()));  // the copy is ours
    for (int i = 0; i < 3; i++) out.writeBytes(chunk.data(), int(chunk.size()));
  });
}

// A sink that takes nothing makes the buffer grow on every overrun; each
// buffer it leaves behind, and the last one, must hold no copy of a secret.
TEST(BufferedOutStream, WipingStreamLeavesNoCopies) {
  struct Stuck : BufferedOutStream {
    Stuck() : BufferedOutStream(1024, 1 << 20) {}
    int writeData(const uint8_t*, int, bool) override { return 0; }
  };
  expectWipingLeavesNoCopies(3, [](bool wipe, const std::string& chunk) {
    Stuck out;
    out.setWipe(wipe);
    for (int i = 0; i < 8; i++) out.writeBytes(chunk.data(), int(chunk.size()));
    EXPECT_GT(out.getBufferSize(), 2048);
  });
}

TEST(FixedMemOutStream, FullBufferThrows) {
  uint8_t buf[3];
  FixedMemOutStream out(buf, 3);
  out.writeU16(0x4142);
  EXPECT_EQ(out.spaceAvailable(), 1);
  EXPECT_THROW(out.writeU16(1), OutStreamFull);
  out.writeU8('C');
  EXPECT_EQ(out.length(), 3);
}

TEST(CircularInStream, WrapsAroundTheRing) {
  CircularInStream ring(16);
  uint8_t buf[16];
  const uint8_t* data = reinterpret_cast<const uint8_t*>("0123456789abcdefghij");
  ring.write(data, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring.readBytes(buf, 10)), 10), "0123456789");
  ring.setCheckpoint();
  ring.write(data + 10, 10);  // wraps
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring.readBytes(buf, 10)), 10), "abcdefghij");
  EXPECT_EQ(ring.pos(), 20);
  EXPECT_FALSE(ring.check(false, 1));
  EXPECT_EQ(ring.pos(), 10);  // rewound to the checkpoint, before the wrap
  ring.skip(10);
  ring.setCheckpoint();

  // The unread and uncheckpointed bytes are never overwritten.
  ring.write(data, 12);
  ring.skip(12);
  EXPECT_THROW(ring.write(data, 5), OutStreamFull);
  ring.setCheckpoint();
  ring.write(data, 16);
  EXPECT_THROW(ring.write(data, 1), OutStreamFull);
  ring.skip(16);
  ring.setCheckpoint();
  EXPECT_EQ(ring.pos(), 48);

  EXPECT_FALSE(ring.check(false, 1));
  ring.close();
  try {
    ring.readU8();
    FAIL();
  } catch (EndOfStream& e) {
    EXPECT_STREQ(e.str(), "Data buffer exhausted");
  }
}

TEST(HexOutStream, WritesLowerCaseDigits) {
  MemOutStream target;
  HexOutStream hex(&target);
  hex.writeU8(0x00);
  hex.writeU8(0xAB);
  hex.writeU16(0x0F10);
  EXPECT_EQ(target.length(), 0);  // buffered
  hex.flush();
  EXPECT_EQ(text(target), "00ab0f10");

  uint8_t small[5];
  FixedMemOutStream tight(small, 5);
  HexOutStream partial(&tight, 16);
  partial.writeBytes("\x01\x02\x03", 3);
  EXPECT_THROW(partial.flush(), OutStreamFull);  // room for two bytes only
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 4), "0102");
  EXPECT_EQ(partial.bytesBuffered(), 1);  // stays pending
}

TEST(NullOutStream, CountsEverything) {
  NullOutStream out;
  std::string chunk(700, 'x');
  for (int i = 0; i < 1000; i++) out.writeU8(1);
  for (int i = 0; i < 5; i++) out.writeBytes(chunk.data(), 700);
  for (int i = 0; i < 125; i++) out.writeU32(2);
  out.writeBytes(chunk.data(), 0);
  EXPECT_EQ(out.length(), 5000);
  EXPECT_EQ(out.spaceAvailable(), OutStream::kUnlimited);
}

TEST(WrapperOutStream, WritesLandInTheTarget) {
  WrapperOutStream w;
  w.writeU32(0xFFFFFFFF);  // discarded
  MemOutStream a(4), b;
  w.setTarget(&a);
  w.writeU8('x');
  EXPECT_EQ(w.length(), 1);
  w.writeBytes("yz", 2);   // through the target's own writer
  w.writeU32(0x31323334);  // needs the target to grow
  w.setTarget(&b);
  w.writeU8('!');
  w.setTarget(nullptr);
  EXPECT_EQ(text(a), "xyz1234");
  EXPECT_EQ(text(b), "!");
}

// A target that sends what it holds on its own, as a transport does from its
// event loop when its socket becomes writable.
class SendingOutStream : public BufferedNBOutStream {
 public:
  SendingOutStream() : BufferedNBOutStream(64) {}
  std::string sent;

 protected:
  int writeData(const uint8_t* data, int length, bool) override {
    sent.append(reinterpret_cast<const char*>(data), size_t(length));
    return length;
  }
};

TEST(WrapperOutStream, TargetThatFlushesOnItsOwnGetsEveryByteOnce) {
  SendingOutStream target;
  WrapperOutStream w;
  w.setTarget(&target);
  w.writeBytes("abc", 3);
  target.flush();  // behind the wrapper's back, nothing pending after it
  w.writeU8('d');
  w.writeU8('e');  // into the window the target gave up
  target.flush();  // sends nothing new: "de" was never handed over
  w.writeBytes("fg", 2);
  EXPECT_EQ(w.length(), 7);
  w.flush();
  EXPECT_EQ(target.sent, "abcdefg");
  // Many bytes written inline into a moved window still arrive in order.
  std::string more;
  for (int i = 0; i < 60; i++) {
    w.writeU8(uint8_t('A' + i % 26));
    more += char('A' + i % 26);
    if (i % 7 == 0) target.flush();
  }
  w.setTarget(nullptr);
  target.flush();
  EXPECT_EQ(target.sent, "abcdefg" + more);
}

}  // namespace
}  // namespace rdr
