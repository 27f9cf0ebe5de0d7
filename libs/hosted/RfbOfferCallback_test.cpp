/*
 * Drives RfbOfferCallback with recording connections and a fake key store, and checks what each
 * connection is told and which flags its socket ends up with. Nothing is answered from inside
 * prepareOffer, so the tests run processTimers on the fixture's timer manager before they look at
 * a result. The server's block is read back by a decoder of its own, not the server's reader. The
 * viewer's answer is built by viewerBlock and handed to offerConnected, whose effect shows in the
 * flags of a TestIo.
 */
#include "libs/hosted/RfbOfferCallback.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kqcore/base/crypto/PskAttributes.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/CipherSuites.h"
#include "kqcore/libs/rfbsec/CipherRA4.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/RfbOfferTestUtil_test.h"

namespace hosted {
namespace {

using test::Bytes;
using test::KeyGetter;
using test::serverKey;
using test::viewerDecode;

// One brokered connection's end of the exchange.
struct Conn : HostedAppDataCallback {
  // Copies of the reply bytes, so a test can decode them long after the call that delivered them
  // has returned.
  std::vector<Bytes> replies;
  std::vector<std::string> failures;
  int cancelled = 0;
  // Shared by several connections to record in which sequence they were cancelled; null where a
  // test does not compare that.
  std::vector<std::string>* order = nullptr;
  std::string name;
  // Runs after the reply or failure has been recorded, so an owner may cancel offers or destroy
  // the callback object in it and the record still stands.
  std::function<void()> onAnswer;

  void appDataReady(rdr::Bytes reply) override {
    replies.emplace_back(reply.data, reply.data + reply.length);
    answered();
  }
  void appDataFailed(const plat::Exception& e) override {
    failures.emplace_back(e.str());
    answered();
  }
  // Does not go through answered(), so onAnswer runs for replies and failures but not for a
  // cancellation.
  void appDataCancelled() override {
    cancelled++;
    if (order) order->push_back(name);
  }
  void answered() {
    if (onAnswer) onAnswer();
  }
};

// An Io with no transport behind it; the tests use it for the flag list it inherits.
struct TestIo : io::Io {
  void setHandler(io::IoHandler*, bool) override {}
  void shutdown(bool, bool) override {}
  const char* displayName() override { return "test"; }
  const char* peerEndpoint() override { return "test"; }
  const char* peerAddress() override { return "test"; }
  const char* myEndpoint() override { return "test"; }
  void setTimeout(int) override {}
};

// Works out the expected hash from the key itself: SHA-256 over the public key's wire form. With
// the 512-bit test key that form is 4 + 2 * 64 = 132 bytes long.
Bytes serverKeyHash() {
  crypto::RsaPublicKey pub;
  pub = serverKey();
  rdr::MemOutStream wire;
  pub.write(wire, false);
  // The wire form: u32 bit count, then N and E at the modulus width.
  const uint8_t* w = wire.data();
  // The count is big-endian: 512 bits arrive as 00 00 02 00. The cast keeps the shift by 24 out of
  // signed arithmetic.
  EXPECT_EQ(int(uint32_t(w[0]) << 24 | w[1] << 16 | w[2] << 8 | w[3]), pub.bits());
  EXPECT_EQ(wire.length(), 4 + 2 * pub.length());
  plat::MBuf<unsigned char> h;
  crypto::shaDigest(256, wire.length(), wire.data(), h, false);
  return Bytes(h.data(), h.data() + h.length());
}

// The viewer's block.
Bytes viewerBlock(const Bytes* psk, const Bytes* hash, const char* authParam = nullptr,
                  const char* authSysName = nullptr) {
  // A null argument leaves its entry out, while a pointer to an empty vector writes an entry of
  // length 0. The "no hash" and "empty hash" cases rest on that difference.
  BedMap m;
  if (psk) m.set(kRfbPskKey, BedPtr(new BedOpaque(psk->data(), int(psk->size()))));
  if (hash) m.set(kRfbRsaHashKey, BedPtr(new BedOpaque(hash->data(), int(hash->size()))));
  if (authParam) m.setString("authParam", authParam);
  if (authSysName) m.setString("authSysName", authSysName);
  plat::MBuf<unsigned char> b = encodeBed(m);
  return Bytes(b.data(), b.data() + b.length());
}

// Borrows the vector's storage. A temporary passed here lives until the end of the full
// expression, which is long enough for a call to offerConnected.
rdr::Bytes view(const Bytes& b) {
  return rdr::Bytes{int(b.size()), b.data()};
}

std::string hex(const Bytes& b) {
  return plat::binToHex(int(b.size()), b.data()).c_str();
}

class RfbOfferCallbackTest : public ::testing::Test {
 protected:
  plat::TimerManager mgr_;
  KeyGetter keys_;
  // The key and the hash differ in both length and fill byte, so a mix-up of the two shows in the
  // comparisons.
  const Bytes viewerPsk_ = Bytes(16, 0x5a);
  const Bytes viewerHash_ = Bytes(32, 0xc3);
};

// The server's block reaches the viewer intact; the viewer's block becomes
// the flags the pre-shared-key suites read back, and nothing secret is
// logged at the most verbose level.
TEST_F(RfbOfferCallbackTest, KeyMaterialRoundTrip) {
  // Opened before the callback object exists, so that what it logs from its construction on is
  // among the lines searched at the end.
  os::TestLogCapture::Route route("*:oscap:100");
  Conn a, b, c;
  RfbOfferCallback cb(&keys_);
  cb.prepareOffer(&a);
  cb.prepareOffer(&b);
  cb.prepareOffer(&c);
  EXPECT_TRUE(a.replies.empty());  // never from inside the call
  mgr_.processTimers();
  // Three offers were waiting when the timers ran, and one key request serves them all.
  EXPECT_EQ(keys_.requests, 1);

  const Bytes hash = serverKeyHash();
  std::vector<Bytes> psks;
  for (Conn* conn : {&a, &b, &c}) {
    ASSERT_EQ(conn->replies.size(), 1u);
    auto block = viewerDecode(conn->replies[0]);
    // Only the key and the hash: setAuthInfo has not been called, so there are no authentication
    // entries.
    ASSERT_EQ(block.size(), 2u);
    EXPECT_EQ(block[kRfbRsaHashKey], hash);
    ASSERT_EQ(block[kRfbPskKey].size(), 16u);
    psks.push_back(block[kRfbPskKey]);
  }
  // The RSA hash is common to the connections, but the pre-shared key is made afresh for each.
  EXPECT_NE(psks[0], psks[1]);
  EXPECT_NE(psks[1], psks[2]);

  TestIo io;
  // Set beforehand to show that offerConnected adds to the socket's flags and does not replace
  // them.
  io.addFlag("incoming");
  // Uses the middle connection of the three: a lookup that took the first or the last one would
  // yield psks[0] or psks[2] and fail the comparison with psks[1] below.
  cb.offerConnected(&b, &io, view(viewerBlock(&viewerPsk_, &viewerHash_, "realm", "unix")));
  EXPECT_TRUE(io.hasFlag("incoming"));
  EXPECT_TRUE(io.hasFlag("requiresPsk"));
  EXPECT_TRUE(io.hasFlag("authParam=realm"));
  EXPECT_TRUE(io.hasFlag("authSysName=unix"));
  plat::MBuf<unsigned char> mine, peer, peerHash;
  crypto::readPskAttributes(io.flags, mine, peer, &peerHash);
  EXPECT_EQ(Bytes(mine.data(), mine.data() + mine.length()), psks[1]);
  EXPECT_EQ(Bytes(peer.data(), peer.data() + peer.length()), viewerPsk_);
  EXPECT_EQ(Bytes(peerHash.data(), peerHash.data() + peerHash.length()), viewerHash_);

  // The pre-shared-key suite takes the flags: the viewer's hint over its
  // own key and then the server's (u16 length before each) matches, and
  // one over the keys the other way round is refused.
  auto hint = [](const Bytes& client, const Bytes& server) {
    Bytes in;
    for (const Bytes* k : {&client, &server}) {
      // The length is written high byte first, so a 16-byte key is preceded by 00 10 and the hash
      // runs over 2 * (2 + 16) = 36 bytes.
      in.push_back(uint8_t(k->size() >> 8));
      in.push_back(uint8_t(k->size()));
      in.insert(in.end(), k->begin(), k->end());
    }
    plat::MBuf<unsigned char> h;
    crypto::shaDigest(256, int(in.size()), in.data(), h, false);
    return std::vector<rfb::PskEntry>{rfb::PskEntry("pskhash-sha256", h, {})};
  };
  rfbsec::PskKeys keys = rfbsec::CipherRA4::checkPskHint(1, hint(viewerPsk_, psks[1]), io.flags);
  EXPECT_EQ(Bytes(keys.my.data(), keys.my.data() + keys.my.length()), psks[1]);
  try {
    rfbsec::CipherRA4::checkPskHint(1, hint(psks[1], viewerPsk_), io.flags);
    ADD_FAILURE() << "a hint over swapped keys was taken";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Protocol error: Client hinted at wrong PSK");
  }

  std::vector<std::string> secrets;
  // Each key is looked for as lower-case and as upper-case hex, since a log line could print it
  // either way.
  for (const Bytes& k : {psks[0], psks[1], psks[2], viewerPsk_}) {
    std::string h = hex(k);
    secrets.push_back(h);
    for (char& ch : h) ch = char(toupper(ch));
    secrets.push_back(h);
  }
  for (const std::string& line : os::TestLogCapture::instance().lines())
    for (const std::string& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

// The server's authentication setting and platform word go into the blocks
// made after they were set, and only then.
TEST_F(RfbOfferCallbackTest, TheServerBlockCarriesTheAuthenticationSetting) {
  RfbOfferCallback cb(&keys_);
  // Makes a new connection per call, so each block reflects the settings in force at that moment.
  // An answered connection stays registered, so it is cancelled before its Conn goes out of scope
  // and leaves a dangling pointer behind.
  auto block = [&] {
    Conn c;
    cb.prepareOffer(&c);
    mgr_.processTimers();
    EXPECT_EQ(c.replies.size(), 1u);
    // Without a reply an empty map is returned, so the size checks of the callers fail instead of
    // an index running past the end.
    auto b = c.replies.empty() ? std::map<std::string, Bytes>() : viewerDecode(c.replies[0]);
    cb.cancelOffer(&c);
    return b;
  };
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(block().size(), 2u);
  cb.setAuthInfo("SystemAuth,Certificate", "UNIX");
  auto b = block();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(text(b["authParam"]), "SystemAuth,Certificate");
  EXPECT_EQ(text(b["authSysName"]), "UNIX");
  EXPECT_EQ(b[kRfbRsaHashKey], serverKeyHash());
  // The null platform word drops its entry while the non-null setting keeps its own: key, hash and
  // authParam make 3.
  cb.setAuthInfo("", nullptr);
  b = block();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(text(b["authParam"]), "") << "an empty setting is still told";
  cb.setAuthInfo(nullptr, nullptr);
  EXPECT_EQ(block().size(), 2u);
}

// Each connection is answered once, whenever the key comes; a cancelled
// one is never answered; a key getter that throws fails the waiting ones.
TEST_F(RfbOfferCallbackTest, EachConnectionAnsweredOnce) {
  // The key getter now holds the request until answer() is called, which leaves room to cancel in
  // between.
  keys_.mode = KeyGetter::kLater;
  Conn a, b, c, d, e;
  RfbOfferCallback cb(&keys_);
  cb.prepareOffer(&a);
  cb.prepareOffer(&b);
  mgr_.processTimers();
  // Withdrawn after the key request went out and before its answer, so the answer has to reach the
  // first connection alone.
  cb.cancelOffer(&b);
  keys_.answer();
  EXPECT_EQ(a.replies.size(), 1u);
  EXPECT_TRUE(b.replies.empty());

  // The first connection is still registered here; the second key answer must not give it a second
  // reply.
  cb.prepareOffer(&c);
  mgr_.processTimers();
  keys_.answer();
  EXPECT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(c.replies.size(), 1u);
  // The later offer asked for the key again: the first answer is not kept for it.
  EXPECT_EQ(keys_.requests, 2);

  // The exception now leaves requestPublicKey during processTimers, and its text has to reach both
  // connections that wait, but not the one already answered.
  keys_.mode = KeyGetter::kThrow;
  cb.prepareOffer(&d);
  cb.prepareOffer(&e);
  mgr_.processTimers();
  EXPECT_EQ(d.failures, std::vector<std::string>{"key store unreadable"});
  EXPECT_EQ(e.failures, std::vector<std::string>{"key store unreadable"});
  EXPECT_EQ(c.replies.size() + c.failures.size(), 1u);
  cb.cancelOffer(&b);  // unknown by now: nothing happens
}

// Feeds offerConnected incomplete, malformed and minimal viewer blocks. A refused block must still
// leave requiresPsk on the socket and no peerPsk, so the socket stays marked as needing a key that
// it was not given.
TEST_F(RfbOfferCallbackTest, ViewerBlocks) {
  const Bytes empty;
  const Bytes notBed = {0xff, 0x00, 0x12};
  BedSeq seq;
  plat::MBuf<unsigned char> seqBytes = encodeBed(seq);
  BedMap wrongType;
  wrongType.setString(kRfbPskKey, "text");
  // The hash is a proper opaque item, so only the type of the key entry can raise the expected
  // error.
  wrongType.set(kRfbRsaHashKey, BedPtr(new BedOpaque("x", 1)));
  plat::MBuf<unsigned char> wrongBytes = encodeBed(wrongType);
  struct Case {
    const char* name;
    Bytes block;
    const char* error;  // null: accepted
    // Entries of present are complete flags; those of absent are prefixes, compared with the start
    // of each flag on the socket.
    std::vector<std::string> present, absent;
  } cases[] = {
      {"no key", viewerBlock(nullptr, &viewerHash_), "No RFB encryption key provided", {}, {}},
      {"no hash", viewerBlock(&viewerPsk_, nullptr), "No RFB RSA key provided", {}, {}},
      {"not BED", notBed, "", {}, {}},
      {"not a map", Bytes(seqBytes.data(), seqBytes.data() + seqBytes.length()), "", {}, {}},
      {"key of the wrong type",
       Bytes(wrongBytes.data(), wrongBytes.data() + wrongBytes.length()),
       "Unexpected BED type",
       {},
       {}},
      {"empty hash", viewerBlock(&viewerPsk_, &empty), nullptr, {}, {"peerRsaHash="}},
      {"auth parameter only",
       viewerBlock(&viewerPsk_, &viewerHash_, "p"),
       nullptr,
       {"authParam=p", "peerRsaHash=" + hex(viewerHash_)},
       {"authSysName="}},
  };
  RfbOfferCallback cb(&keys_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    cb.prepareOffer(&conn);
    mgr_.processTimers();
    TestIo io;
    if (c.error) {
      try {
        cb.offerConnected(&conn, &io, view(c.block));
        ADD_FAILURE() << "accepted";
      } catch (plat::Exception& e) {
        EXPECT_NE(std::string(e.str()).find(c.error), std::string::npos) << e.str();
      }
      EXPECT_TRUE(io.hasFlag("requiresPsk"));
      EXPECT_FALSE(io.hasFlag(("peerPsk=" + hex(viewerPsk_)).c_str()));
    } else {
      cb.offerConnected(&conn, &io, view(c.block));
      EXPECT_TRUE(io.hasFlag(("peerPsk=" + hex(viewerPsk_)).c_str()));
    }
    for (const std::string& f : c.present) EXPECT_TRUE(io.hasFlag(f.c_str())) << f;
    for (const std::string& prefix : c.absent)
      for (const plat::String& f : io.flags)
        EXPECT_NE(std::string(f.c_str()).rfind(prefix, 0), 0u) << f.c_str();
    // Cancelled while the Conn is still alive; the count of 0 after the loop also depends on it.
    cb.cancelOffer(&conn);
  }
  EXPECT_EQ(cb.connectionCount(), 0);
}

// Owners act from inside the callbacks: a connection cancels another that
// waits for the same key, and the owner destroys the object while replies
// go out; the rest are told appDataCancelled, last first.
TEST_F(RfbOfferCallbackTest, CallbacksMayCancelAndDestroy) {
  // Keeps all four offers waiting on one request, so that a single answer() starts the whole run
  // of replies.
  keys_.mode = KeyGetter::kLater;
  auto cb = std::make_unique<RfbOfferCallback>(&keys_);
  std::vector<std::string> order;
  Conn a, b, c, d;
  for (auto [conn, name] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}}) {
    conn->order = &order;
    conn->name = name;
    cb->prepareOffer(conn);
  }
  mgr_.processTimers();
  // Replies go out from the last: d first, which cancels c; then b, whose
  // owner destroys the whole object.
  d.onAnswer = [&] { cb->cancelOffer(&c); };
  // By now one reply is still due, to the first connection. It gets a cancellation instead, and so
  // do the two already answered, because they are still registered.
  b.onAnswer = [&] { cb.reset(); };
  keys_.answer();
  EXPECT_EQ(d.replies.size(), 1u);
  EXPECT_TRUE(c.replies.empty());
  EXPECT_EQ(b.replies.size(), 1u);
  EXPECT_TRUE(a.replies.empty());
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "a"}));
  // cancelOffer removes a connection without calling appDataCancelled on it, which is also why "c"
  // is missing from the order above.
  EXPECT_EQ(c.cancelled, 0);
  EXPECT_GE(keys_.cancels, 1);

  // Destroyed while a key request is outstanding: it is withdrawn.
  keys_.cancels = 0;
  // The getter still answers later, so the request stays open after processTimers. If the
  // destructor did not withdraw it, the getter would keep a pointer to a destroyed object.
  auto cb2 = std::make_unique<RfbOfferCallback>(&keys_);
  Conn e;
  cb2->prepareOffer(&e);
  mgr_.processTimers();
  cb2.reset();
  EXPECT_EQ(keys_.waiting, nullptr);
  EXPECT_EQ(e.cancelled, 1);
}

}  // namespace
}  // namespace hosted
