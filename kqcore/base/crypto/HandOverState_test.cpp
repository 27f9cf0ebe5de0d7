// Hand-over states that a stream refuses: each gets a plat::Exception, and
// the live stream that was to take it keeps its own state and goes on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/crypto/AesEaxStream.h"
#include "kqcore/base/crypto/AesGcmStream.h"
#include "kqcore/base/crypto/HmacShaStream.h"
#include "kqcore/base/crypto/TestStreams.h"
#include "kqcore/base/crypto/TestUtil_test.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace crypto {
namespace {

using namespace test;

const unsigned char kCounter[16] = {7};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<TaggedOutStream>(rdr::OutStream*)> out;
  std::function<std::unique_ptr<TaggedInStream>(rdr::InStream*)> in;
  // Where the AES key schedule starts behind the base state (0: none).
  size_t schedule;
};

const Kind kKinds[] = {
    {"HMAC-SHA-256",
     [](rdr::OutStream* os) {
       auto s = std::make_unique<HmacShaOutStream>(os, 256, 0);
       s->setKey(keyOf(64, 3), kCounter);
       return s;
     },
     [](rdr::InStream* is) {
       auto s = std::make_unique<HmacShaInStream>(is, 256, 0);
       s->setKey(keyOf(64, 3), kCounter);
       return s;
     },
     0},
    {"AES-GCM",
     [](rdr::OutStream* os) {
       auto s = std::make_unique<AesGcmOutStream>(os, 0);
       s->setKey(keyOf(16, 5), kCounter);
       return s;
     },
     [](rdr::InStream* is) {
       auto s = std::make_unique<AesGcmInStream>(is, 0);
       s->setKey(keyOf(16, 5), kCounter);
       return s;
     },
     12 + 4 + 1 + 16 + 4 + 16 + 4 + 1},
    {"AES-EAX",
     [](rdr::OutStream* os) { return std::make_unique<AesEaxOutStream>(os, keyOf(32, 9), 0); },
     [](rdr::InStream* is) { return std::make_unique<AesEaxInStream>(is, keyOf(32, 9), 0); },
     16 + 7 * 16},
};

uint32_t u32At(const Bytes& s, size_t at) {
  return uint32_t(s[at]) << 24 | uint32_t(s[at + 1]) << 16 | uint32_t(s[at + 2]) << 8 | s[at + 3];
}

// Length of the base state at the start of `s`: an out stream's three
// fields and pending plaintext, or an in stream's fields, its buffered
// plaintext (checkpoint to end + received) and received ciphertext.
size_t baseLength(const Bytes& s, bool in) {
  if (!in) return 12 + u32At(s, 8);
  return 38 + u32At(s, 26) + u32At(s, 30) - u32At(s, 18) + u32At(s, 34);
}

template <typename Stream>
Bytes stateOf(Stream& s) {
  rdr::MemOutStream os;
  s.serialize(os);
  return bytesOf(os);
}

// Offers `live` corrupt copies of its own state and every cut-short copy:
// each is refused, and the stream's state stays what it was.
template <typename Stream>
void expectRefusedAndKept(const Kind& kind, Stream& live, bool in) {
  const Bytes state = stateOf(live);
  const size_t base = baseLength(state, in);
  auto offer = [&](const Bytes& s, const char* want) {
    rdr::MemInStream is(s.data(), int(s.size()));
    std::string error = errorOf([&] { live.unserialize(is); });
    if (want)
      EXPECT_EQ(error, want);
    else
      EXPECT_NE(error, "(no exception)");
    EXPECT_EQ(stateOf(live), state);
  };
  std::vector<BadField> cases = {
      {"buffer size", 0, 4, 0,
       in ? "TaggedInStream: bufSize out of range" : "TaggedOutStream: bufSize out of range"}};
  if (kind.schedule) {
    const size_t sched = base + kind.schedule;
    const char* exceed = "AES key schedule: round keys exceed the key buffer";
    cases.push_back({"no rounds", sched, 4, 0, "AES key schedule: bad number of rounds"});
    for (uint32_t offset : {68u, 271u, 272u, 65535u})
      cases.push_back({"round-key offset", sched + 4, 2, offset, exceed});
  } else {
    // The digest state behind the counter: SHA-256's "is 224" flag.
    cases.push_back({"digest size", base + 16 + 8 + 32 + 64, 1, 1, "Digest state of another size"});
  }
  for (const BadField& b : cases) {
    SCOPED_TRACE(b.what);
    Bytes s = state;
    putBe(s, b.at, b.width, b.value);
    offer(s, b.error);
  }
  for (size_t n = 0; n < state.size(); n++) {
    SCOPED_TRACE(n);
    offer(Bytes(state.begin(), state.begin() + long(n)), nullptr);
  }
}

TEST(HandOverState, RefusedStateLeavesTheStreamAsItWas) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    rdr::MemOutStream sink;
    std::unique_ptr<TaggedOutStream> out = kind.out(&sink);
    out->writeBytes("first", 5);
    out->flush();
    out->writeBytes("pending bytes", 13);
    expectRefusedAndKept(kind, *out, false);
    out->flush();
    const Bytes frames = bytesOf(sink);

    DripInStream drip(frames);
    const int tag = int(frames.size() - 4 - 18) / 2;
    drip.arrive(2 + 5 + tag + 2 + 4);  // the second message partly there
    std::unique_ptr<TaggedInStream> in = kind.in(&drip);
    EXPECT_EQ(readN(*in, 5), "first");
    EXPECT_FALSE(in->check(false, 1));
    expectRefusedAndKept(kind, *in, true);
    drip.arrive(1000);
    EXPECT_EQ(readN(*in, 13), "pending bytes");
  }
}

}  // namespace
}  // namespace crypto
