// The key management of 5.0/6.0 between a server core and a client core:
// derivations recomputed from HKDF, message 22 in every state, the ratchets
// and the transfer state.
#include "kqcore/libs/rfb/CipherCore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/rfb/SCipher.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfb {
namespace {

using Buf = plat::MBuf<unsigned char>;

// The length is taken from the string, so test data may contain NUL bytes.
Buf buf(const std::string& s) {
  return Buf(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
}
std::string str(const Buf& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}
// Mirrors the count that follows each label: be32(1) is 00 00 00 01.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Calls HKDF directly with string inputs, so expected values are built without any of the core's
// own label or cookie logic.
std::string hkdf(int bits, int len, const std::string& salt, const std::string& ikm,
                 const std::string& info) {
  return str(crypto::hkdf(bits, len, int(salt.size()), salt.data(), int(ikm.size()), ikm.data(),
                          int(info.size()), info.data()));
}

// Throws what the core throws, so that the message text can be checked.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const plat::Exception& e) {
    return e.str();
  }
  // Returned when nothing was thrown, so an EndsWith check on the expected message fails visibly.
  return "(no failure)";
}

// One end: message 22 goes into `out` as a U16 type and the body.
struct Peer : CipherCoreCallback {
  struct Writer : MsgWriter {
    explicit Writer(rdr::OutStream* os) : MsgWriter(nullptr, os) {}
    rdr::OutStream* startMsg(int type) override {
      // Only the type is written before the body, with no length, so a notification without a
      // cookie takes 5 bytes: two for the type and three for the body.
      os->writeU16(uint16_t(type));
      return os;
    }
    void endMsg(bool) override {}
  };

  Peer(CipherSuite suite, int side) : core(suite, side, this) {}
  // Records how many untaken bytes had been written when the switch was requested, which lets a
  // test check what went out before it.
  void outgoingKeysChanged() override { switchesAt.push_back(sent().size()); }
  // Accepts levels 1 and 2 for every suite, so refusals by the owner can be tested apart from what
  // a suite offers.
  void checkIncomingLevel(int level) override {
    if (level < 1 || level > 2) throw plat::ProtocolError("level not defined");
  }
  MsgWriter* getWriter() override { return &writer; }
  void peerIdEstablished(int len, const unsigned char* d) override {
    peerId.assign(reinterpret_cast<const char*>(d), size_t(len));
  }
  // Shows what has been written since the last take() without consuming it; take() moves the mark
  // forward.
  std::string sent() {
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()))
        .substr(taken);
  }
  std::string take() {
    std::string s = sent();
    taken += s.size();
    return s;
  }
  // Feeds the peer's messages: a digest where one is due, else processMsg.
  void receive(const std::string& bytes) {
    rdr::MemInStream is(bytes.data(), int(bytes.size()));
    while (is.pos() < int(bytes.size())) {
      ASSERT_EQ(is.readU16(), 22);
      // Asked anew for each message, because a phase 1 notification or a level change makes the
      // very next message a digest.
      if (core.expectsDigest())
        core.verifyDigest(is, 0, nullptr);
      else
        core.processMsg(is);
    }
  }
  std::string material(bool incoming, bool stream, int len = 44) {
    Buf b;
    core.deriveKeyingMaterial(b, len, incoming, stream);
    EXPECT_TRUE(b.wipe());
    return str(b);
  }

  // Must be declared before writer, whose initializer takes its address; members are built in
  // declaration order.
  rdr::MemOutStream out;
  size_t taken = 0;
  Writer writer{&out};
  CipherCore core;
  std::vector<size_t> switchesAt;
  std::string peerId;
};

const std::string kClientCookie(32, 'C');
const std::string kServerCookie(32, 'S');
const std::string kRecord = "negotiation record";
const std::string kSecret = "shared secret from the key exchange";
const std::string kExtra = "key exchange messages";

// Two cores with mirrored cookies, the same record and the same secret, ready for
// completeKeyExchange but not yet established.
struct Handshake {
  explicit Handshake(CipherSuite suite = 0x0202) : server(suite, 1), client(suite, 0) {
    server.core.setCookies(buf(kServerCookie), buf(kClientCookie), buf(kRecord));
    client.core.setCookies(buf(kClientCookie), buf(kServerCookie), buf(kRecord));
    server.core.setSharedSecret(buf(kSecret), buf(kExtra));
    client.core.setSharedSecret(buf(kSecret), buf(kExtra));
  }
  // Both ends write their digest before either reads one. Verifying clears the transcript, so an
  // end that read first would send a digest the other could not match.
  void establish() {
    server.core.completeKeyExchange(nullptr);
    client.core.completeKeyExchange(nullptr);
    exchange();
  }
  // Delivers what each side has written until both are quiet.
  void exchange() {
    // A renegotiation started by one side needs three rounds: the request, the answer with its
    // digest, and the final notification with its digest. The fourth round finds nothing left and
    // returns.
    for (int round = 0; round < 4; round++) {
      // Both outputs are taken before either is delivered, so requests made by both sides really
      // cross instead of one answering the other.
      std::string fromServer = server.take(), fromClient = client.take();
      if (fromServer.empty() && fromClient.empty()) return;
      client.receive(fromServer);
      server.receive(fromClient);
    }
  }
  // What one end sends with, the other must receive with, for both transports. The last check
  // makes sure the two directions do not share keys.
  void expectMatchingKeys() {
    for (bool stream : {true, false}) {
      EXPECT_EQ(server.material(false, stream), client.material(true, stream));
      EXPECT_EQ(server.material(true, stream), client.material(false, stream));
      EXPECT_NE(server.material(false, stream), server.material(true, stream));
    }
  }
  Peer server;
  Peer client;
};

TEST(CipherCore, KeyEstablishmentMatchesIndependentDerivation) {
  // The two suites cover both hash sizes: 0x0202 uses 256 bits and 0x0303 uses 512.
  for (CipherSuite suite : {CipherSuite(0x0202), CipherSuite(0x0303)}) {
    SCOPED_TRACE(suite);
    int bits = cipherSuiteHashBits(suite);
    Handshake h(suite);
    std::string pair = kClientCookie + kServerCookie;
    std::string secret = hkdf(bits, 48, "WqnPrimeKernelZ", kSecret, pair);
    std::string sessionId = hkdf(bits, 32, "WqnTicketTag", secret, pair);
    EXPECT_EQ(str(h.server.core.getSessionId()), sessionId);
    // The information input is the cookie pair followed by the session id, and the count is 0
    // because no key change has happened yet.
    EXPECT_EQ(h.server.material(false, true, 28),
              hkdf(bits, 28, "WqnPeerBWorkBytesStream" + be32(0), secret, pair + sessionId));

    h.server.core.completeKeyExchange(nullptr);
    // The digest binds the transcript in place of the session id: the negotiation record first,
    // then the key exchange messages appended by setSharedSecret.
    std::string digest =
        hkdf(bits, 32, "WqnPeerBSealTag" + be32(0), secret, pair + kRecord + kExtra);
    // Notification (no cookie, phase 1), the switch, then the digest.
    EXPECT_EQ(h.server.sent(),
              std::string("\0\x16\0\0\x01", 5) + std::string("\0\x16\x02", 3) + digest);
    // The switch comes after the 5 notification bytes, so the 35 bytes of the digest message (2 of
    // type, 1 of sub-type, 32 of digest) are the first under the new keys.
    EXPECT_EQ(h.server.switchesAt, std::vector<size_t>{5});

    h.client.core.completeKeyExchange(nullptr);
    h.exchange();
    EXPECT_FALSE(h.server.core.establishing());
    EXPECT_FALSE(h.client.core.establishing());
    // The owner is given the peer's verified digest, so the client's peer id equals the one the
    // server sent.
    EXPECT_EQ(h.client.peerId, digest);
    // The incoming pair takes this side's cookie once the peer's notification came.
    EXPECT_EQ(h.server.material(true, false, 28),
              hkdf(bits, 28, "WqnPeerAPacketWorkByteStream" + be32(0), secret, pair + sessionId));
    EXPECT_EQ(h.server.core.getRekeyState(), CipherCore::IDLE);
    h.expectMatchingKeys();
  }
}

TEST(CipherCore, TamperedOrMissingDigestIsRefused) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    const char* failure;
  } cases[] = {
      {"digest byte changed", [](std::string& s) { s[s.size() - 1] ^= 1; },
       "security failure (digest mismatch)"},
      {"sub-type 1 instead of 2", [](std::string& s) { s[7] = 1; }, "digest message required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handshake h;
    h.server.core.completeKeyExchange(nullptr);
    std::string wire = h.server.take();
    c.change(wire);
    EXPECT_THAT(failure([&] { h.client.receive(wire); }), testing::EndsWith(c.failure));
    // A refused digest must leave the core unestablished, so level changes stay barred.
    EXPECT_TRUE(h.client.core.establishing());
  }
}

TEST(CipherCore, RenegotiationOneSidedAndSimultaneous) {
  for (bool simultaneous : {false, true}) {
    SCOPED_TRACE(simultaneous);
    Handshake h;
    h.establish();
    std::string before = h.server.material(false, true);
    h.server.core.initiateRenegotiation();
    EXPECT_TRUE(h.server.core.inKeyNegotiation());
    // With both requests pending, each side meets a phase 0 message while in SENT_NF1, which takes
    // the branch for crossed requests.
    if (simultaneous) h.client.core.initiateRenegotiation();
    h.exchange();
    EXPECT_FALSE(h.server.core.inKeyNegotiation());
    EXPECT_FALSE(h.client.core.inKeyNegotiation());
    EXPECT_EQ(h.server.core.getOutgoingKeyCount(), 0u);
    // The count is 0 before and after, so the difference has to come from the ratcheted secret and
    // the new cookies.
    EXPECT_NE(h.server.material(false, true), before);
    h.expectMatchingKeys();
    // A second round binds no transcript and still agrees.
    h.client.core.initiateRenegotiation();
    h.exchange();
    h.expectMatchingKeys();
  }
}

TEST(CipherCore, EncryptionChangeMovesTheKeysOfOneDirection) {
  // Record cipher 4 has a name at both levels, which the log text for level 2 relies on.
  Handshake h(0x0204);
  h.establish();
  std::string in = h.server.material(true, true), out = h.server.material(false, true);
  h.server.core.sendEncryptionChange(2);
  h.exchange();
  EXPECT_EQ(h.client.core.getIncomingLevel(), 2);
  EXPECT_EQ(h.client.core.getIncomingKeyCount(), 1u);
  // Only the server's outgoing count moved, so the client's direction keeps its keys.
  EXPECT_EQ(h.server.material(true, true), in);
  EXPECT_NE(h.server.material(false, true), out);
  // The same level again is a key refresh: keys move once more.
  std::string level2 = h.server.material(false, true);
  h.server.core.sendEncryptionChange(2);
  h.exchange();
  EXPECT_NE(h.server.material(false, true), level2);
  h.expectMatchingKeys();
}

// A core after the first handshake in a chosen state, through the transfer form.
void restore(CipherCore& core, CipherCore::RekeyState state, uint32_t inCount, uint32_t outCount) {
  // Writes the same fields in the same order as CipherCore::serialize: three cookies, digest flag,
  // state, two 48-byte secrets as 96 bytes, two levels, two counts and the session id. A change to
  // that format must be made here too.
  rdr::MemOutStream os;
  for (int i = 0; i < 3; i++) os.writeBytes(kClientCookie.data(), 32);
  os.writeU8(0);
  os.writeU8(state);
  os.writeBytes(std::string(96, 's').data(), 96);
  os.writeU8(1);
  os.writeU8(1);
  os.writeU32(inCount);
  os.writeU32(outCount);
  os.writeBytes(std::string(32, 'i').data(), 32);
  rdr::MemInStream is(os.data(), os.length());
  core.unserialize(is);
}

// Builds a body without the message type, as processMsg expects it. Flag 1 with phase 0 gives 35
// bytes: sub-type, flag, phase and a 32-byte cookie.
std::string keyNegotiation(int flag, int phase) {
  std::string s{'\0', char(flag), char(phase)};
  if (flag) s += std::string(32, 'P');
  return s;
}

TEST(CipherCore, Message22StateTable) {
  const char* bad = "bad key exchange sequence";
  // Twelve rows pair each of the three states with each combination of flag and phase. Four are
  // accepted, one for each branch in processMsg.
  struct Case {
    CipherCore::RekeyState state;
    int flag, phase;
    const char* failure;  // null: accepted
    CipherCore::RekeyState next = CipherCore::IDLE;
  } cases[] = {
      {CipherCore::IDLE, 1, 0, nullptr, CipherCore::SENT_NF2_OR_LF},
      {CipherCore::IDLE, 1, 1, bad},
      {CipherCore::IDLE, 0, 1, bad},
      {CipherCore::IDLE, 0, 0, bad},
      {CipherCore::SENT_NF1, 1, 1, nullptr, CipherCore::IDLE},
      {CipherCore::SENT_NF1, 1, 0, nullptr, CipherCore::SENT_NF2_OR_LF},
      {CipherCore::SENT_NF1, 0, 1, bad},
      {CipherCore::SENT_NF1, 0, 0, bad},
      {CipherCore::SENT_NF2_OR_LF, 0, 1, nullptr, CipherCore::IDLE},
      {CipherCore::SENT_NF2_OR_LF, 1, 0, bad},
      {CipherCore::SENT_NF2_OR_LF, 1, 1, bad},
      {CipherCore::SENT_NF2_OR_LF, 0, 0, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.state) << " " << c.flag << c.phase);
    Peer p(0x0202, 1);
    // Restoring marks the core as established, so the refusals come from the state table and not
    // from the earlier check on establishment.
    restore(p.core, c.state, 0, 0);
    std::string body = keyNegotiation(c.flag, c.phase);
    rdr::MemInStream is(body.data(), int(body.size()));
    if (c.failure) {
      EXPECT_THAT(failure([&] { p.core.processMsg(is); }), testing::EndsWith(c.failure));
    } else {
      EXPECT_EQ(p.core.processMsg(is), 0);
      EXPECT_EQ(p.core.getRekeyState(), c.next);
      // Phase 1 means the peer has switched keys, so a digest is due; after a bare request none
      // is.
      EXPECT_EQ(p.core.expectsDigest(), c.phase == 1);
    }
  }
}

TEST(CipherCore, RefusedControlMessages) {
  struct Case {
    const char* what;
    bool established;
    uint32_t inCount;
    std::string first;  // accepted before the refused body
    std::string body;
    const char* failure;
  } cases[] = {
      {"unknown sub-type", true, 0, "", "\x03", "invalid subtype"},
      {"level change before the first digest", false, 0, "", "\x01\x01", "cipher not established"},
      {"level the owner refuses", true, 0, "", "\x01\x07", "level not defined"},
      {"incoming count exhausted", true, 0xFFFFFFFF, "", "\x01\x01", "re-key needed"},
      // Between the peer's notification and its digest a renegotiation
      // request is refused instead of stopping the server.
      {"request while establishing", false, 0, keyNegotiation(0, 1), keyNegotiation(1, 0),
       "bad key exchange sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handshake h;
    // Cases that are not established keep the fresh handshake, which still waits for the peer's
    // first notification.
    if (c.established) restore(h.server.core, CipherCore::IDLE, c.inCount, 0);
    if (!c.first.empty()) {
      rdr::MemInStream first(c.first.data(), int(c.first.size()));
      // This notification moves the state to IDLE while the first digest is still due. A request
      // would be valid in IDLE, so only the separate check on establishment refuses it.
      EXPECT_EQ(h.server.core.processMsg(first), 0);
    }
    rdr::MemInStream is(c.body.data(), int(c.body.size()));
    EXPECT_THAT(failure([&] { h.server.core.processMsg(is); }), testing::EndsWith(c.failure));
  }
  Peer p(0x0202, 1);
  restore(p.core, CipherCore::IDLE, 0, 0xFFFFFFFF);
  EXPECT_THAT(failure([&] { p.core.sendEncryptionChange(1); }), testing::EndsWith("re-key needed"));
  // The count is tested before anything is written, so a refused change leaves no partial message
  // on the wire.
  EXPECT_TRUE(p.sent().empty());
}

TEST(CipherCore, TransferKeepsKeysAndCounts) {
  Handshake h;
  h.establish();
  // Level 1 is already in force, so this is a refresh that raises the outgoing count to 1 and
  // gives the transfer a count other than its default.
  h.server.core.sendEncryptionChange(1);
  h.exchange();
  rdr::MemOutStream state;
  h.server.core.serialize(state);
  // Suite and side are not part of the transferred state, so the new core must be built with the
  // same ones.
  Peer moved(0x0202, 1);
  rdr::MemInStream is(state.data(), state.length());
  moved.core.unserialize(is);
  EXPECT_EQ(moved.core.getOutgoingKeyCount(), 1u);
  for (bool incoming : {true, false})
    for (bool stream : {true, false})
      EXPECT_EQ(moved.material(incoming, stream), h.server.material(incoming, stream));
  // The next digest binds no transcript: the client still verifies it.
  moved.core.sendEncryptionChange(1);
  // The digest is computed by the restored core and checked by a client that was never
  // transferred; a mismatch would throw here. Both outgoing and incoming counts are then 2.
  h.client.receive(moved.take());
  EXPECT_EQ(moved.material(false, true), h.client.material(true, true));
}

TEST(SCipher, DefaultsAndCookieOrder) {
  SConnection conn;
  SCipher cipher(0x0204, &conn);
  EXPECT_FALSE(cipher.isEncrypting());
  EXPECT_EQ(cipher.getKeyBits(), 0);
  EXPECT_STREQ(cipher.getName(), "RA4ne_128");
  int len = -1;
  const uint8_t* key = nullptr;
  cipher.getPeerPublicKey(&len, &key);
  EXPECT_EQ(len, 0);
  rdr::MemInStream none(nullptr, 0);
  EXPECT_THAT(failure([&] { cipher.processSecExchange(none); }),
              testing::EndsWith("Unexpected SecExchange message"));
  // Level 2 is refused here although the suite's record cipher has a name for it; level 1 is
  // accepted.
  EXPECT_THAT(failure([&] { cipher.checkIncomingLevel(2); }),
              testing::EndsWith("level not defined"));
  EXPECT_NO_THROW(cipher.checkIncomingLevel(1));

  // The server's cookie is its own: both ends derive the same session id.
  cipher.setCookies(32, buf(kClientCookie).data(), 32, buf(kServerCookie).data(), {}, buf(kRecord));
  cipher.getCore().setSharedSecret(buf(kSecret), buf(kExtra));
  Peer client(0x0204, 0);
  client.core.setCookies(buf(kClientCookie), buf(kServerCookie), buf(kRecord));
  client.core.setSharedSecret(buf(kSecret), buf(kExtra));
  EXPECT_EQ(str(cipher.getCore().getSessionId()), str(client.core.getSessionId()));
}

}  // namespace
}  // namespace rfb
