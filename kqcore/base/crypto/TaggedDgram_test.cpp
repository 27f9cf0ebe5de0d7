/*
 * Exercises the datagram protection end to end with the AES-GCM and HMAC-SHA subclasses over an
 * in-memory wire. Path joins a sender and a receiver with separate wires, so a test decides which
 * sent datagram arrives, in what order, how often and with which bytes changed. The parameterized
 * tests run the same steps for both subclasses. The others compare the output with results
 * computed directly by mbedtls, check sizes and handler registration, and expect asserts for
 * missing or wrong keys.
 */
#include "kqcore/base/crypto/TaggedDgram.h"

#include <gtest/gtest.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kqcore/base/crypto/AesGcmDgram.h"
#include "kqcore/base/crypto/HmacShaDgram.h"
#include "kqcore/base/crypto/LeCounter.h"
#include "kqcore/base/crypto/TestUtil_test.h"

namespace crypto {
namespace {

using namespace test;

// One end of a wire: what is sent is recorded, what is queued is received.
struct WireDgram : io::Dgram {
  void send(int count, const rdr::Bytes* ranges) override {
    // The ranges point into the sender's reused buffer, so the bytes have to be copied before the
    // next send overwrites them.
    Bytes d;
    for (int i = 0; i < count; i++)
      d.insert(d.end(), ranges[i].data, ranges[i].data + ranges[i].length);
    sent.push_back(d);
  }
  std::optional<rdr::Bytes> receive() override {
    if (queue.empty()) return std::nullopt;
    // The returned range points into current, which keeps the bytes alive after pop_front until
    // the next receive.
    current = queue.front();
    queue.pop_front();
    return rdr::Bytes{int(current.size()), current.data()};
  }
  void setHandler(io::DgramHandler* h) override {
    handler = h;
    // Counts calls with null as well, so a test can tell a repeated registration from a single
    // one.
    handlerCalls++;
  }
  const char* displayName() override { return "peer::1 (UDP)"; }
  const char* myEndpoint() override { return "me::2"; }
  int mtu() override { return 1500; }
  int maxRecvSize() override { return 2000; }
  void raiseMaxRecvSize(int size) override { raisedTo = size; }
  int64_t maxRate() override { return rate; }

  std::vector<Bytes> sent;
  std::deque<Bytes> queue;
  Bytes current;
  io::DgramHandler* handler = nullptr;
  int handlerCalls = 0;
  int raisedTo = 0;
  int64_t rate = -1;
};

struct Owner : io::DgramHandler {
  void dgramReadable(io::Dgram* d) override {
    calls++;
    from = d;
  }
  int calls = 0;
  io::Dgram* from = nullptr;
};

const unsigned char kCounter[16] = {0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 9};
const unsigned char kNonce[12] = {0xfe, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

std::string text(const rdr::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data), size_t(b.length));
}

// A sender and a receiver over their own wires, for either protection.
struct Path {
  // Each wrapper shares ownership of its wire, so the raw wire pointers stay usable while sender
  // and receiver live. Both ends get the same key and base value and differ only in direction.
  Path(bool gcm, int bits = 256) {
    if (gcm) {
      auto* s = new AesGcmDgram(plat::SharedPtr<io::Dgram>(sendWire));
      auto* r = new AesGcmDgram(plat::SharedPtr<io::Dgram>(recvWire));
      s->setKey(keyOf(32, 1), kNonce, TaggedDgram::DIR_OUT);
      r->setKey(keyOf(32, 1), kNonce, TaggedDgram::DIR_IN);
      sender.reset(s);
      receiver.reset(r);
    } else {
      auto* s = new HmacShaDgram(plat::SharedPtr<io::Dgram>(sendWire), bits);
      auto* r = new HmacShaDgram(plat::SharedPtr<io::Dgram>(recvWire), bits);
      int keyLen = bits < 257 ? 64 : 128;
      s->setKey(keyOf(keyLen, 1), kCounter, TaggedDgram::DIR_OUT);
      r->setKey(keyOf(keyLen, 1), kCounter, TaggedDgram::DIR_IN);
      sender.reset(s);
      receiver.reset(r);
    }
  }
  void sendN(int n) {
    for (int i = 0; i < n; i++) {
      // The text carries the sequence, so it proves which datagram was accepted. As a new sender
      // counts from 0, the number is also the index in sendWire->sent.
      std::string s = "dg" + std::to_string(sender->nextSendSequence());
      sender->sendBytes(s.data(), int(s.size()));
    }
  }
  // Delivers sent datagram `i` (or a modified copy) and returns what the
  // receiver accepts, "" for a drop.
  std::string deliver(const Bytes& d) {
    // The queue holds just this datagram, so after a drop receive loops, finds the queue empty and
    // returns nullopt. An accepted empty payload gives "" too.
    recvWire->queue.push_back(d);
    auto got = receiver->receive();
    return got ? text(*got) : std::string();
  }
  std::string deliver(int i) { return deliver(sendWire->sent[size_t(i)]); }

  WireDgram* sendWire = new WireDgram;
  WireDgram* recvWire = new WireDgram;
  plat::SharedPtr<TaggedDgram> sender;
  plat::SharedPtr<TaggedDgram> receiver;
};

class Protection : public testing::TestWithParam<bool> {};

TEST_P(Protection, ReplayWindow) {
  Path p(GetParam());
  p.sendN(700);
  // Reordered within the window: all accepted, second copies dropped.
  EXPECT_EQ(p.deliver(2), "dg2");
  // Goes backwards: 0 - 2 = -2 from the last accepted number, which still rebuilds sequence 0.
  EXPECT_EQ(p.deliver(0), "dg0");
  EXPECT_EQ(p.deliver(1), "dg1");
  for (int i : {0, 1, 2}) EXPECT_EQ(p.deliver(i), "") << i;

  // After 300 the window covers 64 to 319.
  EXPECT_EQ(p.deliver(300), "dg300");
  EXPECT_EQ(p.deliver(63), "");
  // 64 is the window base itself, the oldest number still accepted.
  EXPECT_EQ(p.deliver(64), "dg64");
  EXPECT_EQ(p.deliver(100), "dg100");
  EXPECT_EQ(p.deliver(100), "");
  EXPECT_EQ(p.deliver(300), "");

  // A jump by more than the window clears it.
  EXPECT_EQ(p.deliver(650), "dg650");
  EXPECT_EQ(p.deliver(300), "");  // below the new base 416
  EXPECT_EQ(p.deliver(416), "dg416");
  EXPECT_EQ(p.deliver(649), "dg649");
  EXPECT_EQ(p.deliver(650), "");
  // 649 was accepted after the higher 650, and the repeated 650 was dropped without changing the
  // value.
  EXPECT_EQ(p.receiver->lastAcceptedSequence(), 649u);
}

TEST_P(Protection, BadDatagramsDroppedWithoutHarm) {
  Path p(GetParam());
  p.sendN(8);
  // The tag length is read off the mtu: 1500 - 4 - 16 = 1480.
  const int tag = p.receiver->mtu() == 1480 ? 16 : 0;
  ASSERT_EQ(tag, 16);
  for (size_t at : {size_t(3), size_t(4), p.sendWire->sent[7].size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = p.sendWire->sent[7];
    // The change at offset 3 turns sequence 7 into 6. That number is unseen and passes the replay
    // check, so the tag has to catch it.
    bad[at] ^= 0x01;  // sequence field, payload, tag
    EXPECT_EQ(p.deliver(bad), "");
  }
  // 19 bytes, one below the minimum of 4 + 16.
  Bytes shortOne(size_t(tag + 3), 0);
  EXPECT_EQ(p.deliver(shortOne), "");
  // The smallest length that is refused as too long.
  Bytes longOne(65536, 0);
  EXPECT_EQ(p.deliver(longOne), "");
  // The window was not touched: the genuine datagram still comes through.
  EXPECT_EQ(p.deliver(7), "dg7");

  // No payload at all: just the sequence field and the tag.
  p.sender->send(0, nullptr);
  ASSERT_EQ(p.sendWire->sent[8].size(), size_t(4 + tag));
  auto before = p.receiver->lastAcceptedSequence();
  // The empty string could mean a drop or an empty payload, so the accepted sequence is compared
  // to tell them apart.
  EXPECT_EQ(p.deliver(8), "");
  EXPECT_EQ(p.receiver->lastAcceptedSequence(), 8u);
  EXPECT_NE(before, 8u);
}

// A key set again after 5 datagrams: the next uses base + 5, which a
// receiver keyed with the same base reproduces from the sequence.
TEST_P(Protection, RekeyingKeepsBothEndsInStep) {
  Path p(GetParam());
  p.sendN(5);
  if (GetParam()) {
    static_cast<AesGcmDgram*>(p.sender.get())->setKey(keyOf(16, 7), kNonce, TaggedDgram::DIR_OUT);
    static_cast<AesGcmDgram*>(p.receiver.get())->setKey(keyOf(16, 7), kNonce, TaggedDgram::DIR_IN);
  } else {
    static_cast<HmacShaDgram*>(p.sender.get())
        ->setKey(keyOf(64, 7), kCounter, TaggedDgram::DIR_OUT);
    static_cast<HmacShaDgram*>(p.receiver.get())
        ->setKey(keyOf(64, 7), kCounter, TaggedDgram::DIR_IN);
  }
  // Setting a key does not restart the sequence count, so these are datagrams 5 and 6.
  p.sendN(2);
  // Nothing has been received yet, so the window would let 0 pass; it is the tag check under the
  // new key that drops it.
  EXPECT_EQ(p.deliver(0), "");  // old key
  EXPECT_EQ(p.deliver(5), "dg5");
  EXPECT_EQ(p.deliver(6), "dg6");
}

// Bool() supplies false and true, and the lambda turns them into readable test name suffixes.
INSTANTIATE_TEST_SUITE_P(GcmAndHmac, Protection, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "AesGcm" : "HmacSha");
                         });

TEST(TaggedDgram, SizesHandlerAndNames) {
  auto* wire = new WireDgram;
  Owner owner;
  {
    // The wrapper now owns the wire, so wire must not be used after this block ends.
    AesGcmDgram d{plat::SharedPtr<io::Dgram>(wire)};
    EXPECT_EQ(d.mtu(), 1480);
    EXPECT_EQ(d.maxRecvSize(), 1980);
    d.raiseMaxRecvSize(3000);
    EXPECT_EQ(wire->raisedTo, 3020);
    EXPECT_EQ(d.maxRate(), -1);
    wire->rate = 1480000;
    // 20 bytes of overhead for each 1480 of payload: 1480000 - 20000 = 1460000.
    EXPECT_EQ(d.maxRate(), 1480000 - 1480000 * 20 / 1480);
    EXPECT_STREQ(d.displayName(), "peer::1 (UDP)");
    EXPECT_STREQ(d.myEndpoint(), "me::2");

    d.setHandler(&owner);
    d.setHandler(&owner);
    // The second call found a handler already set, so it did not register with the wire again.
    EXPECT_EQ(wire->handlerCalls, 1);
    ASSERT_NE(wire->handler, nullptr);
    wire->handler->dgramReadable(wire);
    EXPECT_EQ(owner.calls, 1);
    // The wire reports itself, but the owner must be given the wrapper, as reading from the wire
    // would bypass the checks.
    EXPECT_EQ(owner.from, &d);
    d.notifyReadable();
    EXPECT_EQ(owner.calls, 2);
    d.setHandler(nullptr);
    EXPECT_EQ(wire->handler, nullptr);
    // Leaves a handler set so that the destructor takes its deregistering path.
    d.setHandler(&owner);
  }
  // Destruction deregisters; the inner transport lived as long as the wrapper.
}

// GCM over the gathered ranges equals one GCM over their concatenation with
// the sequence field as additional data.
TEST(AesGcmDgram, GatheredRangesMatchOneShot) {
  auto* wire = new WireDgram;
  AesGcmDgram d{plat::SharedPtr<io::Dgram>(wire)};
  d.setKey(keyOf(16, 3), kNonce, TaggedDgram::DIR_OUT);
  Bytes plain(3 + 20 + 13 + 16 + 1);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<unsigned char>(i * 13 + 1);
  std::vector<rdr::Bytes> ranges;
  size_t off = 0;
  // The lengths put range borders off the 16-byte AES block: after 3 + 20 bytes, 7 are left over
  // in a block. The empty range must change nothing.
  for (int len : {3, 20, 13, 0, 16, 1}) {
    ranges.push_back(rdr::Bytes{len, plain.data() + off});
    off += size_t(len);
  }
  // Uses up sequence 0, so the compared datagram is number 1 and its nonce differs from the bare
  // base.
  d.sendBytes("x", 1);  // datagram 0
  d.send(int(ranges.size()), ranges.data());
  ASSERT_EQ(wire->sent.size(), 2u);
  const Bytes& dg = wire->sent[1];
  ASSERT_EQ(dg.size(), 4 + plain.size() + 16);
  EXPECT_EQ(Bytes(dg.begin(), dg.begin() + 4), (Bytes{0, 0, 0, 1}));

  unsigned char iv[12];
  addLe(iv, kNonce, 12, 1);
  plat::MBuf<unsigned char> key = keyOf(16, 3);
  mbedtls_gcm_context g;
  mbedtls_gcm_init(&g);
  ASSERT_EQ(0, mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key.data(), 128));
  Bytes want(plain.size() + 16);
  // The field travels unencrypted, so dg.data() can be passed as it was sent, and the comparison
  // below starts behind it.
  ASSERT_EQ(0,
            mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, plain.size(), iv, 12, dg.data(), 4,
                                      plain.data(), want.data(), 16, want.data() + plain.size()));
  mbedtls_gcm_free(&g);
  EXPECT_EQ(Bytes(dg.begin() + 4, dg.end()), want);
}

// Tags are the HMAC cut to 16 bytes (32 for SHA-512) over base counter plus
// the 64-bit sequence, the field and the payload; the receiver finds the
// 64-bit sequence from the low 32 bits across the wrap.
TEST(HmacShaDgram, TagAndSequenceBeyond32Bits) {
  for (int bits : {160, 512}) {
    SCOPED_TRACE(bits);
    const int keyLen = bits < 257 ? 64 : 128;
    const int tag = bits < 256 ? 16 : bits / 16;
    const mbedtls_md_info_t* md =
        mbedtls_md_info_from_type(bits == 160 ? MBEDTLS_MD_SHA1 : MBEDTLS_MD_SHA512);
    plat::MBuf<unsigned char> key = keyOf(keyLen, 5);
    // Builds the expected datagram without the class under test. The full 64-bit sequence goes
    // into the MAC input through the counter, while the datagram itself carries just the low 32
    // bits.
    auto craft = [&](uint64_t seq, const std::string& payload) {
      Bytes d = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
      d.insert(d.end(), payload.begin(), payload.end());
      Bytes input(16);
      addLe(input.data(), kCounter, 16, seq);
      input.insert(input.end(), d.begin(), d.end());
      unsigned char mac[64];
      EXPECT_EQ(0,
                mbedtls_md_hmac(md, key.data(), size_t(keyLen), input.data(), input.size(), mac));
      d.insert(d.end(), mac, mac + tag);
      return d;
    };
    auto* wire = new WireDgram;
    HmacShaDgram send{plat::SharedPtr<io::Dgram>(wire), bits};
    send.setKey(key, kCounter, TaggedDgram::DIR_OUT);
    send.sendBytes("abc", 3);
    EXPECT_EQ(wire->sent[0], craft(0, "abc"));

    Path p(false, bits);
    HmacShaDgram* r = static_cast<HmacShaDgram*>(p.receiver.get());
    // Replaces the key that Path has set, so that the receiver matches craft.
    r->setKey(key, kCounter, TaggedDgram::DIR_IN);
    // The largest forward step a signed 32-bit difference can hold. A direct jump from 0 to
    // 0xfffffff0 would read as -16 and be refused, so the test goes there in two steps.
    EXPECT_EQ(p.deliver(craft(0x7fffffff, "a")), "a");
    EXPECT_EQ(p.deliver(craft(0xfffffff0, "b")), "b");
    EXPECT_EQ(p.deliver(craft(0x100000005, "c")), "c");
    // From here field 5 has distance 0 and rebuilds 0x100000005 again, which the window has
    // already marked.
    EXPECT_EQ(r->lastAcceptedSequence(), 0x100000005u);
    // The same low 32 bits read as the old number are too old now.
    EXPECT_EQ(p.deliver(craft(0x5, "c")), "");
  }
}

// The returned pointer owns the wire; the one stored in out is borrowed and lasts only as long as
// the owner.
plat::SharedPtr<io::Dgram> freshWire(WireDgram** out = nullptr) {
  auto* w = new WireDgram;
  if (out) *out = w;
  return plat::SharedPtr<io::Dgram>(w);
}

// The expected messages are regular expressions matched against the text of the failed assert,
// hence the escapes. Renaming the variables in those asserts breaks this test.
TEST(TaggedDgramDeathTest, UnkeyedDirectionsAndKeyLengthsChecked) {
  EXPECT_DEATH(
      {
        AesGcmDgram d(freshWire());
        d.sendBytes("x", 1);
      },
      "keySet\\[DIR_OUT\\]");
  // 40 zero bytes are long enough and carry the unseen sequence 0, so they reach unprotect, where
  // the missing key must assert.
  EXPECT_DEATH(
      {
        WireDgram* w;
        HmacShaDgram d(freshWire(&w), 256);
        w->queue.push_back(Bytes(40, 0));
        d.receive();
      },
      "keySet\\[DIR_IN\\]");
  // 24 bytes is a valid AES key length in general, but setKey takes 16 or 32.
  EXPECT_DEATH(
      {
        AesGcmDgram d(freshWire());
        d.setKey(keyOf(24, 1), kNonce, TaggedDgram::DIR_IN);
      },
      "key.length\\(\\) == 16 \\|\\| key.length\\(\\) == 32");
  // One byte short of the 64 that a 160-bit HMAC needs here.
  EXPECT_DEATH(
      {
        HmacShaDgram d(freshWire(), 160);
        d.setKey(keyOf(63, 1), kCounter, TaggedDgram::DIR_OUT);
      },
      "key.length\\(\\) == correctKeyLen");
}

}  // namespace
}  // namespace crypto
