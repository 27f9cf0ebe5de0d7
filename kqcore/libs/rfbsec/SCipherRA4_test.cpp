// The RA4 and SignOnly suites through the 5.0 protocol object over a socket
// pair: the viewer runs its half of the key exchange from the primitives,
// a cipher core of its own side for message 22 and its own protected
// streams, and checks the session id against an independent derivation.
#include "kqcore/libs/rfbsec/SCipherRA4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kqcore/base/crypto/AesGcmStream.h"
#include "kqcore/base/crypto/HmacShaStream.h"
#include "kqcore/base/crypto/PskAttributes.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemIoStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/rfb/SProtoV5.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbsec/Ra4TestKit_test.h"
#include "kqcore/libs/rfbsec/SCipherSignOnly.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"
#include "tools/refviewer/Viewer.h"
#include "tools/v5client/Session.h"

namespace rfbsec::ra4test {
namespace {

using test::frame;
using test::u16;
using test::u32;
using test::u8;
using test::V5Owner;

constexpr int kRA4ne = 0x0204, kSignOnly = 0x0101, kPsk128 = 0x0602;

// A type of -1 means that no whole message could be read, which callers use as the sign of a
// closed connection.
struct Msg {
  int type = -1;
  std::string body;
};

// The server's registry with every suite the server makes.
struct Registry {
  explicit Registry(int keyBits) : keys(keyBits) {
    ciphers.cipherSuites = {0x0202, 0x0303, 0x0b03, kRA4ne, kPsk128, 0x0703, 0x0f03, kSignOnly};
    auth.flows = {kqauth::AuthFlow{}};
    auth.noneFactory = &kqauth::SSessionAnonFactory::instance();
  }
  KeyStore keys;
  // Declared before the factories that register with it, so they are destroyed first and can still
  // take themselves out. The key store comes earlier still, because the factories hold a pointer
  // to it.
  SCipherFactoryMgr ciphers;
  SCipherRA4Factory ra4{&ciphers, &keys};
  SCipherRA4neFactory ra4ne{&ciphers, &keys};
  SCipherRA4PskFactory psk{&ciphers, &keys};
  SCipherSignOnlyFactory signOnly{&ciphers, &keys};
  kqauth::SAuthFactoryMgr auth;
};

// The viewer's end of one connection: framing, record protection of its
// own, and a cipher core of the client side for message 22.
class Viewer : public rfb::MsgWriter, public rfb::CipherCoreCallback {
 public:
  // Gives one end of a socket pair to the server and keeps the other. When the constructor
  // returns, the version lines have been exchanged and the next step is establish.
  Viewer(io::FdSelectManager& m, Registry& reg, int suite, const io::IoFlag& flags, int viewerBits)
      : MsgWriter(nullptr, nullptr), mgr(m), suite(suite), ra4(suite, viewerBits) {
    rfbsec::test::prepareServerSide();
    int fds[2];
    iotest::socketPair(fds);
    fd = fds[1];
    auto* io = new io::FdIo(fds[0], true, false);
    // The flags must be on the transport before the connection starts, since the server filters
    // its suites by them.
    for (const plat::String& f : flags) io->addFlag(f.c_str());
    owner = std::make_unique<V5Owner>(io, &reg.ciphers, &reg.auth);
    // The connection then waits in kQuery after key establishment until toNormal approves it,
    // which lets the tests look at that state.
    owner->approveAtOnce = false;
    owner->conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner->conn.name = plat::String("desk");
    owner->conn.start();
    // The version line is 12 bytes, counting the newline.
    EXPECT_EQ(takeRaw(12), "RFB 005.000\n");
    sendRaw("RFB 005.000\n");
  }
  ~Viewer() override {
    // The server side goes first and the event loop gets a few rounds without waiting before the
    // viewer's own descriptor is closed.
    owner.reset();
    for (int i = 0; i < 5; i++) mgr.processEvents(0);
    close(fd);
  }

  rfb::SConnection& conn() { return owner->conn; }
  rfb::SCipher* serverCipher() {
    // Null when the connection's protocol object is not an SProtoV5Up, so callers have to check
    // the result.
    auto* p = dynamic_cast<rfb::SProtoV5Up*>(conn().getSProto());
    return p ? p->getCipher() : nullptr;
  }
  bool closed() { return conn().getState() == rfb::SConnection::kClosed; }
  std::string closeText() { return conn().getCloseInfo().message(); }

  void settle() {
    for (int i = 0; i < 3; i++) mgr.processEvents(5);
  }
  // A server that has closed may refuse the rest.
  void sendRaw(const std::string& bytes) {
    if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) && !closed())
      ADD_FAILURE() << "write failed";
    settle();
  }
  std::string takeRaw(size_t n) {
    // Returns fewer than n bytes when the server closes first, so callers compare the size. Bytes
    // beyond n stay in raw for the next call.
    iotest::runUntil(mgr, [&] {
      iotest::readAvailable(fd, raw);
      return raw.size() >= n || closed();
    });
    iotest::readAvailable(fd, raw);
    std::string r = raw.substr(0, n);
    raw.erase(0, r.size());
    return r;
  }

  // rfb::MsgWriter: each message one V4 frame, then sent at once.
  rdr::OutStream* startMsg(int type) override {
    body = std::make_unique<rdr::MemOutStream>();
    // The type is the first two bytes of the payload, in the same place where readMsg looks for
    // it.
    body->writeU16(uint16_t(type));
    return body.get();
  }
  void endMsg(bool) override {
    std::string payload(reinterpret_cast<const char*>(body->data()), size_t(body->length()));
    sendMsgBytes(frame(payload));
  }
  void sendMsg(int type, const std::string& b) {
    startMsg(type)->writeBytes(b.data(), int(b.size()));
    endMsg(true);
  }
  // The frame goes through the current outgoing protection.
  void sendMsgBytes(const std::string& framed) {
    // Before the first key switch the frame goes into sink as it is; afterwards the protecting
    // stream writes its record there.
    rdr::OutStream* os = out ? static_cast<rdr::OutStream*>(out.get()) : &sink;
    os->writeBytes(framed.data(), int(framed.size()));
    os->flush();
    // The sink is never emptied, so sent marks where this message's bytes begin. With 100 bytes
    // sent and a length of 127, the last 27 are the new record. They are kept so that a test can
    // replay them.
    lastRecord.assign(reinterpret_cast<const char*>(sink.data()) + sent,
                      size_t(sink.length() - sent));
    sent = sink.length();
    // Changes the bytes after protection was applied, as if they had been altered on the way.
    if (tamper) tamper(lastRecord);
    sendRaw(lastRecord);
  }

  // rfb::CipherCoreCallback
  void outgoingKeysChanged() override {
    // SignOnly has no record protection, so out stays null and messages keep going out
    // unprotected.
    if (suite == kSignOnly) return;
    Buf material;
    bool hmac = core->getOutgoingLevel() == 2;
    int keyBytes = rfb::cipherSuiteGcmKeyBits(rfb::CipherSuite(suite)) / 8;
    // The GCM key size of this suite is reported as zero, although it uses AES-GCM with a 16-byte
    // key at level 1.
    if (suite == kRA4ne) keyBytes = 16;
    // The amount derived depends on the suite and not on the level: RA4ne takes 80 bytes even for
    // GCM, while a 256-bit suite takes 32 + 12 = 44. The first flag is false for the outgoing
    // direction and true in switchIncoming.
    core->deriveKeyingMaterial(material, suite == kRA4ne ? 80 : keyBytes + 12, false, true);
    if (hmac) {
      auto h = std::make_unique<crypto::HmacShaOutStream>(&sink, 160, 8192);
      // Of the 80 bytes the first 64 are the HMAC key, and what follows starts at offset 64.
      h->setKey(Buf(material.data(), 64, true), material.data() + 64);
      out = std::move(h);
    } else {
      auto g = std::make_unique<crypto::AesGcmOutStream>(&sink, 8192);
      g->setKey(Buf(material.data(), keyBytes, true), material.data() + keyBytes);
      out = std::move(g);
    }
  }
  // The viewer accepts whatever level the server moves to; the rule about levels is tested on the
  // server's side.
  void checkIncomingLevel(int) override {}
  rfb::MsgWriter* getWriter() override { return this; }
  void peerIdEstablished(int, const unsigned char*) override {}

  // The incoming direction follows the viewer core's incoming keys.
  void switchIncoming() {
    // Mirrors outgoingKeysChanged, but is called by hand, because the viewer has to switch exactly
    // between two messages it reads.
    Buf material;
    bool hmac = core->getIncomingLevel() == 2;
    int keyBytes = rfb::cipherSuiteGcmKeyBits(rfb::CipherSuite(suite)) / 8;
    if (suite == kRA4ne) keyBytes = 16;
    core->deriveKeyingMaterial(material, suite == kRA4ne ? 80 : keyBytes + 12, true, true);
    pipe = std::make_unique<rdr::MemIoStream>();
    if (hmac) {
      auto h = std::make_unique<crypto::HmacShaInStream>(pipe.get(), 160, 18432);
      h->setKey(Buf(material.data(), 64, true), material.data() + 64);
      in = std::move(h);
      // The tag length must change together with the stream, since plainBytes uses it to find the
      // end of a record. HMAC-SHA1 has 20 bytes, GCM 16.
      tagLen = 20;
    } else {
      auto g = std::make_unique<crypto::AesGcmInStream>(pipe.get(), 18432);
      g->setKey(Buf(material.data(), keyBytes, true), material.data() + keyBytes);
      in = std::move(g);
      tagLen = 16;
    }
  }

  // The next whole message, decrypting records as they are needed.
  Msg readMsg() {
    std::string payload;
    for (;;) {
      std::string hdr = plainBytes(2);
      if (hdr.size() < 2) return {};
      // The low 15 bits are the fragment's length and the top bit marks the last fragment. 0x8005
      // is five bytes that end the message, while 0x4000 is 16384 bytes with more to follow.
      int h = (uint8_t(hdr[0]) << 8) | uint8_t(hdr[1]);
      std::string part = plainBytes(size_t(h & 0x7fff));
      payload += part;
      if (h & 0x8000) break;
    }
    if (payload.size() < 2) return {};
    Msg m{(uint8_t(payload[0]) << 8) | uint8_t(payload[1]), payload.substr(2)};
    seen.push_back(m);
    // During establish the type 22 messages are returned to the caller, which handles them itself.
    // Afterwards they are consumed here, and the caller sees the next message of another type.
    if (m.type == 22 && established) {
      handleCipherMsg(m);
      return readMsg();
    }
    return m;
  }
  // The server's key switches and digests after the first establishment.
  void handleCipherMsg(const Msg& m) {
    rdr::MemInStream in(m.body.data(), int(m.body.size()));
    // The body of a type 22 message has no mark of its own here: the core's state tells whether a
    // digest is due or a key change begins.
    if (core->expectsDigest()) {
      core->verifyDigest(in, 0, nullptr);
      return;
    }
    core->processMsg(in);
    // The digest that follows a key change already comes under the new keys, so the switch has to
    // happen before the next read.
    if (core->expectsDigest()) switchIncoming();
  }
  bool sawClose(const char* text) {
    for (const Msg& m : seen)
      if (m.type == 19 && m.body.find(text) != std::string::npos) return true;
    return false;
  }
  // Messages until one of this type.
  Msg readUntil(int type) {
    // Gives up after 20 messages, so a server that never sends the wanted type cannot hang the
    // test. Callers see a type of -1 then, as they do for a failed read.
    for (int i = 0; i < 20; i++) {
      Msg m = readMsg();
      if (m.type == type || m.type < 0) return m;
    }
    return {};
  }

  // Cipher-suite negotiation, key exchange and key establishment.
  // False (without a test failure) when the server does not go along.
  bool establish() {
    // A fixed value keeps the run repeatable; the session id still depends on the server's own
    // random.
    clientRandom = std::string(32, '\x21');
    std::string neg = clientRandom + u16(1) + u16(suite) + u8(0) + u16(0);
    sendMsg(21, neg);
    Msg reply = readMsg();
    // The reply is the server's 32 random bytes and the chosen suite in two bytes, high byte
    // first, hence 34.
    if (reply.type != 21 || reply.body.size() != 34) return false;
    serverRandom = reply.body.substr(0, 32);
    if (((uint8_t(reply.body[32]) << 8) | uint8_t(reply.body[33])) != suite) return false;
    core = std::make_unique<rfb::CipherCore>(rfb::CipherSuite(suite), 0, this);
    std::vector<rfb::CipherSuite> offered{rfb::CipherSuite(suite)};
    // This record must match byte for byte what the server builds from the same negotiation. A
    // difference would give the two sides different keys and fail the digest.
    core->setCookies(buf(clientRandom), buf(serverRandom),
                     rfb::encodeCipherNegotiation(rfb::Version(5, 0), offered, false, {},
                                                  rfb::Version(5, 0), rfb::CipherSuite(suite)));
    if (!(suite == kSignOnly ? checkSignature() : exchangeKeys())) return false;
    Msg notification = readMsg();
    if (notification.type != 22) return false;
    rdr::MemInStream n(notification.body.data(), int(notification.body.size()));
    // The server's notification makes its new keys current in the core. The digest after it is
    // already protected, so the incoming stream is switched in between, except for SignOnly, which
    // stays unprotected.
    core->processMsg(n);
    if (suite != kSignOnly) switchIncoming();
    Msg digest = readMsg();
    if (digest.type != 22) return false;
    core->completeKeyExchange(nullptr);
    rdr::MemInStream d(digest.body.data(), int(digest.body.size()));
    core->verifyDigest(d, 0, nullptr);
    // From here on readMsg deals with type 22 messages itself.
    established = true;
    return true;
  }

  // Four type 23 messages alternate: server keys, viewer keys, server nonce, viewer nonce. The
  // secret is computed after all of them, with both pre-shared keys empty unless the test has set
  // them.
  bool exchangeKeys() {
    Msg keys = readMsg();
    if (keys.type != 23 || !ra4.readServerKeys(keys.body)) return false;
    std::string m2 = ra4.keysMsg();
    // Lets a test damage the viewer's key message while the viewer's own state stays intact.
    if (editKeys) editKeys(m2);
    sendMsg(23, m2);
    Msg nonce = readMsg();
    if (nonce.type != 23) return false;
    ra4.readServerNonce(nonce.body);
    sendMsg(23, ra4.nonceMsg());
    secret = ra4.sharedSecret(viewerPsk, serverPsk);
    // The exchange record goes in with the secret, so both sides must have seen the same messages
    // to derive the same keys.
    core->setSharedSecret(secret, ra4.exchangeRecord());
    return true;
  }

  bool checkSignature() {
    Msg m = readMsg();
    if (m.type != 23) return false;
    rdr::MemInStream in(m.body.data(), int(m.body.size()));
    crypto::RsaPublicKey key;
    if (!key.read(in, true)) return false;
    EXPECT_TRUE(key.equals(rsaKey(2048)));
    // The position after reading the key is the length of its encoded form, which is kept for the
    // core below. The rest of the message is a two-byte length and the signature.
    std::string compact = m.body.substr(0, size_t(in.pos()));
    int sigLen = in.readU16();
    std::string sig = m.body.substr(size_t(in.pos()));
    EXPECT_EQ(sig.size(), size_t(sigLen));
    std::vector<rfb::CipherSuite> offered{rfb::CipherSuite(suite)};
    std::string endpoint = owner->io->myEndpoint();
    // The signature covers both randoms, the negotiation record and the server's endpoint with its
    // length in front, so it cannot be carried over to another session or endpoint.
    std::string signedText =
        clientRandom + serverRandom +
        str(rfb::encodeCipherNegotiation(rfb::Version(5, 0), offered, false, {}, rfb::Version(5, 0),
                                         rfb::CipherSuite(suite))) +
        u32(uint32_t(endpoint.size())) + endpoint;
    EXPECT_NO_THROW(
        key.verifyPss(sigLen, sig.data(), int(signedText.size()), signedText.data(), 256, false));
    // SignOnly agrees on no secret. An empty one is used, and the server's public key takes the
    // place of the exchange record.
    core->setSharedSecret(Buf(0, true), buf(compact));
    secret = Buf(0, true);
    return true;
  }

  // Through the None flow to the desktop user's approval and ClientInit.
  void toNormal() {
    conn().approveConnection();
    Msg offer = readMsg();
    EXPECT_EQ(offer.type, 6);
    sendMsg(16, u8(1));
    // Skips whatever else the server sends before its init message. Key switches among them are
    // handled inside readMsg.
    Msg init = readUntil(16);
    EXPECT_EQ(init.type, 16) << closeText();
    EXPECT_EQ(conn().getState(), rfb::SConnection::kNormal);
  }

  // A key press: the down flag, two bytes of padding and the 32-bit key value.
  void key(uint32_t k) { sendMsg(4, u8(1) + u16(0) + u32(k)); }

  io::FdSelectManager& mgr;
  int suite;
  Ra4Viewer ra4;
  std::unique_ptr<V5Owner> owner;
  int fd = -1;
  std::unique_ptr<rfb::CipherCore> core;
  std::string clientRandom, serverRandom;
  Buf secret, viewerPsk, serverPsk;
  std::function<void(std::string&)> editKeys;
  std::function<void(std::string&)> tamper;
  // The bytes of the last message as they went out, protection included.
  std::string lastRecord;
  std::vector<Msg> seen;
  bool established = false;

 private:
  // n plaintext bytes: straight from the wire while unprotected, else
  // from whole records decrypted one at a time.
  std::string plainBytes(size_t n) {
    while (plain.size() < n) {
      if (!in) {
        // Asks for no more than is missing, because the bytes behind them may belong to the first
        // protected record and must not be taken as plaintext.
        std::string r = takeRaw(n - plain.size());
        if (r.empty()) return {};
        plain += r;
        continue;
      }
      std::string hdr = takeRaw(2);
      if (hdr.size() < 2) return {};
      // The header counts the plaintext without the tag. For a length of 100, GCM leaves 116 more
      // bytes to fetch and HMAC-SHA1 120.
      size_t len = (uint8_t(hdr[0]) << 8) | uint8_t(hdr[1]);
      std::string rest = takeRaw(len + size_t(tagLen));
      std::string record = hdr + rest;
      pipe->writeBytes(record.data(), int(record.size()));
      pipe->flush();
      std::string clear(len, '\0');
      const uint8_t* p = in->readBytes(clear.data(), int(len));
      // readBytes may return a pointer to its own buffer instead of filling the one it was given,
      // and then the data is copied.
      if (p != reinterpret_cast<const uint8_t*>(clear.data()))
        clear.assign(reinterpret_cast<const char*>(p), len);
      plain += clear;
    }
    // A record can hold more than the caller wants; the rest waits in plain for the next call.
    std::string r = plain.substr(0, n);
    plain.erase(0, n);
    return r;
  }

  std::unique_ptr<rdr::MemOutStream> body;
  rdr::MemOutStream sink;
  int sent = 0;
  std::unique_ptr<rdr::OutStream> out;
  std::unique_ptr<rdr::MemIoStream> pipe;
  std::unique_ptr<rdr::InStream> in;
  int tagLen = 16;
  // raw holds bytes taken from the socket but not yet used, plain holds unprotected bytes not yet
  // read as messages.
  std::string raw, plain;
};

// Builds the flags of a transport that carries both pre-shared keys and the SHA-256 hash of the
// viewer key the server should expect.
io::IoFlag pskTransport(const Buf& serverPsk, const Buf& viewerPsk, const Buf& viewerKeyWire) {
  Buf hash(0, true);
  crypto::shaDigest(256, viewerKeyWire.length(), viewerKeyWire.data(), hash, false);
  plat::StringSet flags;
  crypto::makePskAttributes(flags, serverPsk.length(), serverPsk.data(), viewerPsk.length(),
                            viewerPsk.data(), hash.length(), hash.data());
  return flags;
}

int viewerBitsFor(int suite) {
  // A suite whose number ends in 3 is a 256-bit one and needs a 2048-bit viewer key. 0x0b03 & 7 is
  // 3 and gives 2048; 0x0204 & 7 is 4 and gives 1024.
  return (suite & 7) == 3 ? 2048 : 1024;
}

TEST(SCipherRA4, EverySuiteReachesTheNormalState) {
  io::FdSelectManager mgr;
  Registry reg(2048);
  Buf serverPsk = buf(std::string(16, 's')), viewerPsk = buf(std::string(32, 'v'));
  for (int suite : {0x0202, 0x0303, 0x0b03, kRA4ne, kPsk128, kSignOnly}) {
    SCOPED_TRACE(suite);
    io::IoFlag flags;
    // The key hash has to be on the transport before the Viewer exists, so a probe of the same
    // suite and size supplies the key. SignOnly has no RA4 exchange, so its probe takes 0x0202
    // just to be constructible.
    Ra4Viewer probe(suite == kSignOnly ? 0x0202 : suite, viewerBitsFor(suite));
    if (suite == kPsk128) flags = pskTransport(serverPsk, viewerPsk, probe.keyWire());
    if (suite == kSignOnly) flags.insert(plat::String("secureTransport"));
    Viewer v(mgr, reg, suite, flags, viewerBitsFor(suite));
    if (suite == kPsk128) {
      v.serverPsk = serverPsk;
      v.viewerPsk = viewerPsk;
    }
    ASSERT_TRUE(v.establish()) << v.closeText();
    v.settle();
    ASSERT_EQ(v.conn().getState(), rfb::SConnection::kQuery) << v.closeText();
    rfb::SCipher* cipher = v.serverCipher();
    ASSERT_NE(cipher, nullptr);
    // Both sides and an independent derivation agree on the session id.
    Buf expected = sessionIdOf(rfb::cipherSuiteHashBits(rfb::CipherSuite(suite)), v.secret,
                               buf(v.clientRandom), buf(v.serverRandom));
    EXPECT_EQ(str(cipher->getCore().getSessionId()), str(expected));
    EXPECT_EQ(str(v.core->getSessionId()), str(expected));
    int keyLen = 0;
    const uint8_t* key = nullptr;
    cipher->getPeerPublicKey(&keyLen, &key);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), size_t(keyLen)),
              suite == kSignOnly ? std::string() : str(v.ra4.keyWire()));
    // RA4ne does not count as encrypting even now, while its records still run under AES-GCM.
    EXPECT_EQ(cipher->isEncrypting(), suite != kSignOnly && suite != kRA4ne);

    ASSERT_NO_FATAL_FAILURE(v.toNormal());
    v.key(65);
    EXPECT_EQ(v.owner->keys, std::vector<uint32_t>{65}) << v.closeText();
    if (suite == kRA4ne) {
      // The viewer drops to HMAC-SHA1 as well, once authenticated.
      v.core->sendEncryptionChange(2);
      // This key travels under HMAC-SHA1. The server accepts level 2 here because toNormal has
      // taken the viewer through authentication.
      v.key(66);
      EXPECT_EQ(v.owner->keys, (std::vector<uint32_t>{65, 66})) << v.closeText();
    }
  }
}

TEST(SCipherRA4, RekeyAndRatchetKeepTheSessionGoing) {
  io::FdSelectManager mgr;
  Registry reg(2048);
  Viewer v(mgr, reg, 0x0b03, {}, 2048);
  ASSERT_TRUE(v.establish()) << v.closeText();
  ASSERT_NO_FATAL_FAILURE(v.toNormal());
  // Kept as a copy, to compare with the session id after the rekey, which must not change it.
  const Buf id = v.serverCipher()->getCore().getSessionId();

  // The viewer renegotiates: fresh cookies, both secrets ratcheted.
  v.core->initiateRenegotiation();
  v.sendMsg(20, u32(9) + u8(0));
  // The server's answer and digest are taken on the way to the Sync reply.
  EXPECT_EQ(v.readUntil(20).body, u32(9) + u8(1));
  EXPECT_EQ(v.core->getRekeyState(), rfb::CipherCore::IDLE);
  EXPECT_EQ(v.serverCipher()->getCore().getRekeyState(), rfb::CipherCore::IDLE);
  v.key(1);

  // A key refresh in the viewer's direction only.
  v.core->sendEncryptionChange(1);
  v.key(2);
  EXPECT_EQ(v.owner->keys, (std::vector<uint32_t>{1, 2})) << v.closeText();
  // One refresh since the renegotiation makes the count 1.
  EXPECT_EQ(v.serverCipher()->getCore().getIncomingKeyCount(), 1u);
  EXPECT_EQ(str(v.serverCipher()->getCore().getSessionId()), str(id));
}

TEST(SCipherRA4, BadRecordsAndExchangesCloseOnlyThatConnection) {
  io::FdSelectManager mgr;
  Registry reg(2048), smallKey(1024);
  struct Case {
    const char* name;
    int suite;
    Registry* reg;
    std::function<void(Viewer&)> act;
    const char* text;
  };
  const Case cases[] = {
      {"tampered record", 0x0202, &reg,
       [](Viewer& v) {
         // Byte 4 lies behind the two-byte length, inside the ciphertext. The server therefore
         // still reads a whole record and fails on the tag, not on the framing.
         v.tamper = [](std::string& r) { r[4] ^= 0x10; };
         v.sendMsg(20, u32(1) + u8(0));
       },
       "AES authentication failure"},
      {"replayed record", 0x0303, &reg,
       [](Viewer& v) {
         v.sendMsg(20, u32(1) + u8(0));
         // Sends the protected bytes again without a new encryption. The server's record counter
         // has moved on, so the same bytes no longer authenticate.
         v.sendRaw(v.lastRecord);
       },
       "AES authentication failure"},
      {"level 2 before authentication", kRA4ne, &reg,
       [](Viewer& v) { v.core->sendEncryptionChange(2); }, "cannot drop encryption yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer v(mgr, *c.reg, c.suite, {}, viewerBitsFor(c.suite));
    // A second connection on the same event loop, which must work on after the first one fails.
    Viewer other(mgr, reg, 0x0202, {}, 1024);
    ASSERT_TRUE(v.establish()) << v.closeText();
    ASSERT_TRUE(other.establish()) << other.closeText();
    c.act(v);
    v.settle();
    EXPECT_TRUE(v.closed());
    EXPECT_THAT(v.closeText(), testing::HasSubstr(c.text));
    // Nothing from the failing connection may have reached the desktop as input.
    EXPECT_TRUE(v.owner->keys.empty());
    // The other viewer is untouched.
    ASSERT_NO_FATAL_FAILURE(other.toNormal());
    other.key(7);
    EXPECT_EQ(other.owner->keys, std::vector<uint32_t>{7});
  }
}

TEST(SCipherRA4, FailedKeyExchangesTellTheViewerOnlyOfAnAuthenticationError) {
  io::FdSelectManager mgr;
  Registry reg(2048), smallKey(1024);
  Buf serverPsk = buf(std::string(16, 's')), viewerPsk = buf(std::string(16, 'v'));
  struct Case {
    const char* name;
    int suite;
    Registry* reg;
    io::IoFlag flags;
    std::function<void(std::string&)> editKeys;
    const char* text;
    // A bad key share closes as a failed authentication, which the
    // viewer is told of.
    bool viewerTold;
  };
  const Case cases[] = {
      {"server key too small",
       0x0303,
       &smallKey,
       {},
       nullptr,
       "RSA key size of 1024 bits does not meet the 2048 bits required for RA4_256",
       false},
      {"truncated key message",
       0x0202,
       &reg,
       {},
       [](std::string& m) { m.resize(m.size() - 40); },
       "End of message",
       true},
      {"low-order EC value",
       0x0202,
       &reg,
       {},
       [](std::string& m) { std::fill(m.begin() + 1, m.begin() + 33, '\0'); },
       "Error generating secret key",
       true},
      {"EC value of the wrong length",
       0x0b03,
       &reg,
       {},
       [](std::string& m) { m[0] = 32; },
       "Bad length",
       true},
      {"viewer key too small",
       0x0303,
       &reg,
       {},
       [](std::string& m) {
         // The message begins with a length byte and a 32-byte EC value. Those 33 bytes are kept
         // and the rest comes from a viewer with a 1536-bit key, so the size check on the RSA key
         // is what fails.
         Ra4Viewer small(0x0303, 1536);
         m = m.substr(0, 33) + small.keysMsg().substr(33);
       },
       "illegal key size",
       true},
      {"viewer key of another identity", kPsk128, &reg,
       pskTransport(serverPsk, viewerPsk, Ra4Viewer(kPsk128, 1536).keyWire()), nullptr,
       "Bad peer identity", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer v(mgr, *c.reg, c.suite, c.flags, viewerBitsFor(c.suite));
    v.serverPsk = serverPsk;
    v.viewerPsk = viewerPsk;
    v.editKeys = c.editKeys;
    // The result is ignored, because the cases fail at different steps; what counts is how the
    // server closed.
    v.establish();
    v.settle();
    EXPECT_TRUE(v.closed());
    EXPECT_THAT(v.closeText(), testing::HasSubstr(c.text)) << v.closeText();
    EXPECT_EQ(v.conn().getCloseInfo().hasFlag(rfb::ConnClose::kTellPeer), c.viewerTold);
    if (!c.viewerTold) continue;
    EXPECT_EQ(v.conn().getCloseInfo().reason(), 13u);
    // Whatever failed, the viewer reads only the generic failure.
    if (!v.sawClose("")) v.readUntil(19);
    EXPECT_TRUE(v.sawClose("An authentication error occurred.")) << v.seen.size();
  }
}

TEST(SCipherRA4, TransferredConnectionKeepsKeysAndPeerKey) {
  io::FdSelectManager mgr;
  Registry reg(2048);
  Viewer v(mgr, reg, 0x0202, {}, 1024);
  ASSERT_TRUE(v.establish()) << v.closeText();
  v.settle();
  rdr::MemOutStream record;
  // Taken after settle, so the server has processed the viewer's last establishment messages and
  // the record holds a finished exchange.
  v.conn().serialize(record);

  // The connection goes on over another transport.
  int fds[2];
  iotest::socketPair(fds);
  V5Owner moved(new io::FdIo(fds[0], true, false), &reg.ciphers, &reg.auth);
  rdr::MemInStream in(record.data(), record.length());
  moved.conn.unserialize(in);
  auto* proto = dynamic_cast<rfb::SProtoV5Up*>(moved.conn.getSProto());
  ASSERT_NE(proto, nullptr);
  ASSERT_NE(proto->getCipher(), nullptr);
  int keyLen = 0;
  const uint8_t* key = nullptr;
  proto->getCipher()->getPeerPublicKey(&keyLen, &key);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), size_t(keyLen)), str(v.ra4.keyWire()));
  EXPECT_EQ(str(proto->getCipher()->getCore().getSessionId()), str(v.core->getSessionId()));

  int old = v.fd;
  // The viewer keeps its cipher streams and only changes sockets. The answer below therefore shows
  // that the moved side took over the keys and the record position. The old descriptor is put back
  // for the destructor to close.
  v.fd = fds[1];
  v.sendMsg(20, u32(5) + u8(0));
  EXPECT_EQ(v.readUntil(20).body, u32(5) + u8(1)) << moved.conn.getCloseInfo().message();
  v.fd = old;
  close(fds[1]);
}

TEST(SCipherRA4, PskSuitesNeedTheTransportKeysAndAMatchingHint) {
  io::FdSelectManager mgr;
  Registry reg(2048);
  Buf serverPsk = buf(std::string(16, 's')), viewerPsk = buf(std::string(16, 'v'));
  Ra4Viewer probe(kPsk128, 1024);
  Viewer keyed(mgr, reg, kPsk128, pskTransport(serverPsk, viewerPsk, probe.keyWire()), 1024);
  Viewer plain(mgr, reg, kPsk128, {}, 1024);
  auto hint = [](const Buf& data) {
    kqutil::SecNums suites;
    suites.push_back(kPsk128);
    return std::vector<rfb::PskEntry>{rfb::PskEntry("pskhash-sha256", data, suites)};
  };
  // A viewer that gives no hint is acceptable as long as the transport carries the keys.
  EXPECT_TRUE(reg.psk.isAvailable(kPsk128, {}, &keyed.conn()));
  EXPECT_TRUE(
      reg.psk.isAvailable(kPsk128, hint(CipherRA4::pskHint(viewerPsk, serverPsk)), &keyed.conn()));
  // The hint depends on the order of the two keys, so a hint made with them swapped must not
  // match.
  EXPECT_FALSE(
      reg.psk.isAvailable(kPsk128, hint(CipherRA4::pskHint(serverPsk, viewerPsk)), &keyed.conn()));
  EXPECT_FALSE(reg.psk.isAvailable(kPsk128, {}, &plain.conn()));
  // Without the keys the suite is not chosen, even when it is all the viewer offers.
  EXPECT_FALSE(plain.establish());
  EXPECT_THAT(plain.closeText(), testing::HasSubstr("No matching cipher suites"));
}

TEST(SCipherRA4, ServerKeyFromAStoreStillGenerating) {
  io::FdSelectManager mgr;
  Registry reg(2048), small(1024);
  // The key store now answers after a delay, so the exchange has to pause and go on when the key
  // arrives.
  reg.keys.laterMs = small.keys.laterMs = 30;
  io::IoFlag secure;
  secure.insert(plat::String("secureTransport"));
  for (int suite : {0x0202, kRA4ne, kSignOnly}) {
    SCOPED_TRACE(suite);
    Viewer v(mgr, reg, suite, suite == kSignOnly ? secure : io::IoFlag(), 1024);
    ASSERT_TRUE(v.establish()) << v.closeText();
    v.settle();
    EXPECT_EQ(v.conn().getState(), rfb::SConnection::kQuery) << v.closeText();
  }
  // A key that turns out too small closes the connection from the key's
  // arrival, outside any message.
  Viewer v(mgr, small, 0x0303, {}, 2048);
  // The server's key message never comes, so the viewer's exchange stops there.
  EXPECT_FALSE(v.establish());
  EXPECT_TRUE(v.closed());
  EXPECT_THAT(v.closeText(), testing::HasSubstr("does not meet the 2048 bits required"));
}

// The project's 5.0 test client, written apart from the server, agrees on
// every suite: it reaches ServerInit and derives the same session id and
// peer key.
TEST(SCipherRA4, TheProjectViewerAgreesOnEverySuite) {
  io::FdSelectManager mgr;
  Registry reg(2048);
  rfb::registerAllEncoders();
  rfb::registerSProtoFactories(false);
  auto viewerKey = std::make_shared<crypto::RsaPrivateKey>();
  viewerKey->copy(rsaKey(2048));
  for (int suite : {0x0202, 0x0303, 0x0b03, kRA4ne, kSignOnly}) {
    SCOPED_TRACE(suite);
    int fds[2];
    iotest::socketPair(fds);
    auto* transport = new io::FdIo(fds[0], true, false);
    // Without this flag the server would not offer SignOnly at all.
    if (suite == kSignOnly) transport->addFlag("secureTransport");
    V5Owner owner(transport, &reg.ciphers, &reg.auth);
    owner.conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner.conn.name = plat::String("desk");
    v5client::ClientOptions options;
    options.suites = {uint16_t(suite)};
    options.viewerKey = viewerKey;
    options.serverEndpoint = transport->myEndpoint() ? transport->myEndpoint() : "";
    auto session = std::make_shared<v5client::Session>(options);
    std::atomic<bool> done{false};
    std::string error;
    owner.conn.start();
    // The client blocks on its socket, so it gets its own thread while this one runs the server's
    // event loop.
    std::thread viewer([&] {
      try {
        refviewer::Viewer v(fds[1], false);
        refviewer::ViewerOptions vo;
        vo.layer = session;
        v.handshake(vo);
      } catch (std::exception& e) {
        error = e.what();
      }
      // Set after a failure too, so the loop below ends at once instead of waiting for the
      // deadline.
      done = true;
    });
    iotest::runUntil(
        mgr, [&] { return done.load(); }, iotest::kDeadlineMs, 5);
    // Joining comes before error is read, since the other thread writes that string without a
    // lock.
    viewer.join();
    ASSERT_EQ(error, "") << owner.conn.getCloseInfo().message();
    EXPECT_EQ(owner.conn.getState(), rfb::SConnection::kNormal);
    auto* proto = dynamic_cast<rfb::SProtoV5Up*>(owner.conn.getSProto());
    ASSERT_TRUE(proto && proto->getCipher());
    const Buf& id = proto->getCipher()->getCore().getSessionId();
    EXPECT_EQ(str(id), str(session->keys().sessionId()));
    int keyLen = 0;
    const uint8_t* key = nullptr;
    proto->getCipher()->getPeerPublicKey(&keyLen, &key);
    std::vector<uint8_t> wire =
        suite == kSignOnly ? std::vector<uint8_t>() : session->viewerKeyWire();
    // SignOnly yields length 0 and perhaps a null pointer, so an empty vector is built without
    // touching it.
    EXPECT_EQ(keyLen ? std::vector<uint8_t>(key, key + keyLen) : std::vector<uint8_t>(), wire);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace rfbsec::ra4test
