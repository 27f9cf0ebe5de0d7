/*
 * Checks the sealed stream against an independent HMAC and against its own reader. Most tests
 * build frames with sealed(), then feed them whole through a MemInStream or piecemeal through a
 * DripInStream to an HmacShaInStream that has the same key and counter. Others look at how writes
 * are cut into messages, how state moves to a fresh object, and which misuse is refused.
 */
#include "kqcore/base/crypto/HmacShaStream.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/crypto/TestStreams.h"
#include "kqcore/base/crypto/TestUtil_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace crypto {
namespace {

using namespace test;

// A memory sink that counts flush() calls, so a test can see that a flush reached the underlying
// stream even when no bytes did.
struct CountingOutStream : rdr::MemOutStream {
  int flushes = 0;
  void flush() override { flushes++; }
  Bytes bytes() const {
    return Bytes(data(), data() + const_cast<CountingOutStream*>(this)->length());
  }
};

const unsigned char kZeroCounter[16] = {};

// Frames of `msgs`, each written and flushed on its own.
Bytes sealed(int bits, const std::vector<std::string>& msgs, int bufSize = 0,
             const unsigned char* counter = kZeroCounter) {
  CountingOutStream sink;
  HmacShaOutStream out(&sink, bits, bufSize);
  // One HMAC block: 64 bytes for 160 and 256 bits, 128 for 384 and 512.
  out.setKey(keyOf(bits < 257 ? 64 : 128, 1), counter);
  for (const std::string& m : msgs) {
    out.writeBytes(m.data(), int(m.size()));
    out.flush();
  }
  return sink.bytes();
}

// The payload is the same twice, so only the counter can make the two tags differ. Each frame is 2
// + 3 + 20 = 25 bytes.
TEST(HmacShaStream, TagIsHmacOverCounterLengthAndPayload) {
  Bytes frames = sealed(160, {"abc", "abc"});
  ASSERT_EQ(frames.size(), 2u * (2 + 3 + 20));
  plat::MBuf<unsigned char> key = keyOf(64, 1);
  for (int msg = 0; msg < 2; msg++) {
    // Layout: bytes 0-15 counter, 16-17 big-endian length, 18-20 payload. Byte 16 stays 0 because
    // the length is only 3.
    unsigned char input[16 + 2 + 3] = {};
    input[0] = static_cast<unsigned char>(msg);  // counter 0, then 1
    input[17] = 3;
    std::memcpy(input + 18, "abc", 3);
    unsigned char want[20];
    ASSERT_EQ(0, mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key.data(), 64, input,
                                 sizeof(input), want));
    const unsigned char* f = frames.data() + msg * 25;
    EXPECT_EQ(0, std::memcmp(f,
                             "\x00\x03"
                             "abc",
                             5));
    EXPECT_EQ(0, std::memcmp(f + 5, want, 20)) << msg;
  }
}

TEST(HmacShaStream, CounterWrapsAfterAllOnes) {
  unsigned char ones[16];
  std::memset(ones, 0xff, 16);
  // "x" is sealed under the all-ones counter and takes 2 + 1 + 32 = 35 bytes, so the frame of "y"
  // starts at offset 35.
  Bytes wrapped = sealed(256, {"x", "y"}, 0, ones);
  Bytes fromZero = sealed(256, {"y"});
  // The second message of the first run uses counter 0, like the first of the second run.
  EXPECT_EQ(Bytes(wrapped.begin() + 35, wrapped.end()), fromZero);
}

TEST(HmacShaStream, MessagesFollowTheBufferSize) {
  CountingOutStream sink;
  HmacShaOutStream out(&sink, 256, 100);
  out.setKey(keyOf(64, 1), kZeroCounter);
  // With nothing pending no empty message is sent, yet the flush is still passed on to the sink.
  out.flush();
  EXPECT_EQ(sink.length(), 0);
  EXPECT_EQ(sink.flushes, 1);
  std::string data(101, 'd');
  out.writeBytes(data.data(), 100);
  out.flush();
  EXPECT_EQ(sink.length(), 2 + 100 + 32);
  // One byte over the buffer size splits the write into messages of 100 and 1, adding frames of
  // 134 and 35 bytes.
  out.writeBytes(data.data(), 101);
  out.flush();
  EXPECT_EQ(sink.length(), 2 * (2 + 100 + 32) + 2 + 1 + 32);
  // length() counts payload only, 100 + 101, without length fields and tags.
  EXPECT_EQ(out.length(), 201);
  // One item of 101 bytes can never lie in one piece in a buffer of 100, so it is refused rather
  // than split.
  EXPECT_EQ(errorOf([&] { out.overrun(101, 1); }),
            "TaggedOutStream overrun: max itemSize exceeded");
}

// Delivers one byte whenever the reader has nothing to give, so every possible break inside a
// length field, payload or tag is passed through. The empty string must add nothing to the text
// read.
TEST(HmacShaStream, RoundTripByteByByte) {
  for (int bits : {160, 256, 384, 512}) {
    SCOPED_TRACE(bits);
    Bytes frames = sealed(bits, {"hello ", "", "world"});
    test::DripInStream drip(frames);
    HmacShaInStream in(&drip, bits, 0);
    in.setKey(keyOf(bits < 257 ? 64 : 128, 1), kZeroCounter);
    std::string got;
    // The size of the first frame, for example 2 + 6 + 20 = 28 bytes with 160 bits.
    int firstLen = 2 + 6 + bits / 8;
    while (got.size() < 11) {
      if (in.check(false, 1)) {
        // Nothing of the first message shows before its last tag byte.
        EXPECT_GE(drip.pos(), firstLen);
        got += char(in.readU8());
        in.setCheckpoint();
      } else {
        drip.arrive(1);
      }
    }
    EXPECT_EQ(got, "hello world");
    // After the last character no plaintext is left over and the source is used up, tag included.
    EXPECT_FALSE(in.check(false, 1));
    EXPECT_TRUE(drip.allConsumed());
  }
}

TEST(HmacShaStream, TamperedSwappedOrReplayedMessagesFail) {
  Bytes frames = sealed(160, {"one", "two"});
  const size_t f = 2 + 3 + 20;
  Bytes tampered = frames;
  // Flips one bit in the second payload byte, behind the two length bytes.
  tampered[3] ^= 1;
  // "two" was sealed with counter 1 but now arrives first, where the reader expects counter 0.
  Bytes swapped(frames.begin() + f, frames.end());
  swapped.insert(swapped.end(), frames.begin(), frames.begin() + f);
  Bytes replayed(frames.begin(), frames.begin() + f);
  replayed.insert(replayed.end(), frames.begin(), frames.begin() + f);
  for (const Bytes* bad : {&tampered, &swapped}) {
    rdr::MemInStream src(bad->data(), int(bad->size()));
    HmacShaInStream in(&src, 160, 0);
    in.setKey(keyOf(64, 1), kZeroCounter);
    EXPECT_EQ(errorOf([&] { in.readU8(); }), "HMAC authentication failure");
  }
  // The replayed frame is valid the first time, so "one" is read; its copy then meets counter 1
  // and fails.
  rdr::MemInStream src(replayed.data(), int(replayed.size()));
  HmacShaInStream in(&src, 160, 0);
  in.setKey(keyOf(64, 1), kZeroCounter);
  EXPECT_EQ(readN(in, 3), "one");
  EXPECT_EQ(errorOf([&] { in.readU8(); }), "HMAC authentication failure");
}

TEST(HmacShaStream, MessageLargerThanBufferRefused) {
  Bytes frames = sealed(256, {std::string(200, 'z')});
  rdr::MemInStream src(frames.data(), int(frames.size()));
  HmacShaInStream in(&src, 256, 100);
  in.setKey(keyOf(64, 1), kZeroCounter);
  EXPECT_EQ(errorOf([&] { in.readU8(); }), "TaggedInStream: message too large");
  // The refusal persists: a second read does not go on inside the oversized message.
  EXPECT_EQ(errorOf([&] { in.readU8(); }), "TaggedInStream: message too large");

  // A message of exactly the buffer size fits once the reader consumed the one before.
  Bytes two = sealed(256, {"ab", std::string(100, 'q')});
  rdr::MemInStream src2(two.data(), int(two.size()));
  HmacShaInStream in2(&src2, 256, 100);
  in2.setKey(keyOf(64, 1), kZeroCounter);
  EXPECT_EQ(readN(in2, 2), "ab");
  EXPECT_EQ(readN(in2, 100), std::string(100, 'q'));
}

// Both ends move to a fresh object in the middle of a message.
TEST(HmacShaStream, SerializedStateContinues) {
  CountingOutStream sink;
  rdr::MemOutStream outState;
  {
    HmacShaOutStream out(&sink, 256, 0);
    out.setKey(keyOf(64, 1), kZeroCounter);
    out.writeBytes("first", 5);
    out.flush();
    out.writeBytes("pend", 4);
    out.serialize(outState);
  }
  // No setKey() here: key, counter and the pending "pend" all come from the saved state.
  HmacShaOutStream out2(&sink, 256, 0);
  rdr::MemInStream os(outState.data(), outState.length());
  out2.unserialize(os);
  out2.writeBytes("ing", 3);
  out2.flush();
  // 5 + 4 + 3: the count of bytes written carries over to the new object.
  EXPECT_EQ(out2.length(), 12);

  Bytes frames = sink.bytes();
  test::DripInStream drip(frames);
  drip.arrive(2 + 5 + 32 + 2 + 3);  // first message and part of the second
  rdr::MemOutStream inState;
  {
    HmacShaInStream in(&drip, 256, 0);
    in.setKey(keyOf(64, 1), kZeroCounter);
    EXPECT_EQ(readN(in, 5), "first");
    // Three of the seven payload bytes are in, but without the tag none may be shown.
    EXPECT_FALSE(in.check(false, 1));
    EXPECT_TRUE(in.hasPendingData());
    in.serialize(inState);
  }
  // Reads on from the same source, which no longer holds the bytes the first object took; those
  // must come from the saved state.
  HmacShaInStream in2(&drip, 256, 0);
  rdr::MemInStream is(inState.data(), inState.length());
  in2.unserialize(is);
  drip.arrive(1000);
  EXPECT_EQ(readN(in2, 7), "pending");
}

TEST(HmacShaStream, CorruptStateRefused) {
  Bytes frames = sealed(256, {"abc"});
  rdr::MemInStream src(frames.data(), int(frames.size()));
  HmacShaInStream in(&src, 256, 64);
  in.setKey(keyOf(64, 1), kZeroCounter);
  rdr::MemOutStream good;
  in.serialize(good);
  Bytes state(good.data(), good.data() + good.length());
  // Overwrites one big-endian 32-bit field of a good state and returns the error a fresh stream
  // reports.
  auto refused = [&](size_t offset, uint32_t value) {
    Bytes s = state;
    s[offset] = uint8_t(value >> 24);
    s[offset + 1] = uint8_t(value >> 16);
    s[offset + 2] = uint8_t(value >> 8);
    s[offset + 3] = uint8_t(value);
    rdr::MemInStream is(s.data(), int(s.size()));
    HmacShaInStream fresh(&src, 256, 64);
    return errorOf([&] { fresh.unserialize(is); });
  };
  // Offsets: bufSize 0, posBase 4, remaining 8, checkpointPos 12, flags 16-17,
  // checkpoint 18, read pointer 22, end 26, plain count 30, cipher count 34.
  EXPECT_EQ(refused(0, 0), "TaggedInStream: bufSize out of range");
  EXPECT_EQ(refused(0, 0x7fffffff), "TaggedInStream: bufSize out of range");
  // One past the 64-byte buffer, so the pointer is refused by its range before it is compared with
  // others.
  EXPECT_EQ(refused(22, 65), "TaggedInStream::serializePtrIn: ptr exceeds bufSize");
  EXPECT_EQ(refused(22, 5), "TaggedInStream: inconsistent state");  // read pointer after end
  EXPECT_EQ(refused(18, 1), "TaggedInStream: inconsistent state");  // checkpoint after read ptr
  EXPECT_EQ(refused(34, 1), "TaggedInStream: inconsistent state");  // ciphertext when in place
  // More than the two-byte length field can announce, which is at most 65535.
  EXPECT_EQ(refused(8, 70000), "TaggedInStream: inconsistent state");

  CountingOutStream sink;
  HmacShaOutStream out(&sink, 256, 64);
  rdr::MemOutStream outState;
  out.serialize(outState);
  Bytes os(outState.data(), outState.data() + outState.length());
  // Low byte of the pending length at offset 8: 65 against a buffer of 64.
  os[11] = 65;  // pending plaintext beyond the buffer
  rdr::MemInStream is(os.data(), int(os.size()));
  EXPECT_EQ(errorOf([&] { out.unserialize(is); }), "TaggedOutStream: plainLen exceeds bufSize");
}

// A failed assertion ends the process, so each case runs as a death test. The patterns match the
// text of the asserted expression; renaming correctKeyLen or inMsg in setKey() breaks them.
TEST(HmacShaStreamDeathTest, KeyLengthAndRekeyingChecked) {
  CountingOutStream sink;
  EXPECT_DEATH(
      {
        HmacShaOutStream out(&sink, 160, 0);
        out.setKey(keyOf(63, 1), kZeroCounter);
      },
      "key.length\\(\\) == correctKeyLen");
  EXPECT_DEATH(
      {
        HmacShaOutStream out(&sink, 160, 0);
        out.setKey(keyOf(64, 1), kZeroCounter);
        out.writeU8(1);
        out.setKey(keyOf(64, 1), kZeroCounter);
      },
      "!plainLen\\(\\)");
  Bytes frames = sealed(160, {"abcdef"});
  EXPECT_DEATH(
      {
        test::DripInStream drip(frames);
        drip.arrive(4);
        HmacShaInStream in(&drip, 160, 0);
        in.setKey(keyOf(64, 1), kZeroCounter);
        in.check(false, 1);
        in.setKey(keyOf(64, 1), kZeroCounter);
      },
      "!inMsg");
}

}  // namespace
}  // namespace crypto
