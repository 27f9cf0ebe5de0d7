// Record protection of 5.0/6.0 connections, checked against records built
// straight from the primitives (one-shot AES-GCM, HMAC-SHA1) with the keying
// material of the core.
#include "kqcore/libs/rfbsec/CipherAesGcm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mbedtls/gcm.h>

#include <deque>
#include <string>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemIoStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/CipherCore.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfbsec/CipherAesGcmHmacSha1.h"

namespace rfbsec {
namespace {

using Buf = plat::MBuf<unsigned char>;

// Big-endian, as in the record header: 5 becomes the bytes 00 05.
std::string u16(unsigned v) {
  return {char(v >> 8), char(v)};
}
std::string str(const Buf& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}
std::string str(rdr::MemOutStream& os) {
  return std::string(reinterpret_cast<const char*>(os.data()), size_t(os.length()));
}

// The 12- or 16-byte little-endian counter advanced by n.
std::string advanced(std::string counter, unsigned n) {
  // The carry travels in n. Adding 1 to a first byte of ff gives v = 0x100, so 00 is stored and n
  // becomes 1 for the next byte. A carry out of the last byte is dropped, which wraps the counter.
  for (size_t i = 0; i < counter.size() && n; i++) {
    unsigned v = uint8_t(counter[i]) + (n & 0xff);
    counter[i] = char(v);
    n = (n >> 8) + (v >> 8);
  }
  return counter;
}

// Returns the ciphertext with its 16-byte tag appended, so the result is 16 bytes longer than the
// plaintext.
std::string gcmSeal(const std::string& key, const std::string& nonce, const std::string& aad,
                    const std::string& plain) {
  mbedtls_gcm_context g;
  mbedtls_gcm_init(&g);
  EXPECT_EQ(0, mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES,
                                  reinterpret_cast<const unsigned char*>(key.data()),
                                  unsigned(key.size() * 8)));
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EXPECT_EQ(0, mbedtls_gcm_crypt_and_tag(
                   &g, MBEDTLS_GCM_ENCRYPT, plain.size(),
                   reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                   reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                   reinterpret_cast<const unsigned char*>(plain.data()), o, 16, o + plain.size()));
  mbedtls_gcm_free(&g);
  return out;
}

// One stream record under AES-GCM: length, ciphertext, tag.
std::string gcmRecord(const std::string& key, const std::string& nonce, const std::string& plain) {
  // The length travels in the clear but is also the additional data, so the tag covers it. "hello"
  // makes a record of 2 + 5 + 16 = 23 bytes.
  std::string len = u16(unsigned(plain.size()));
  return len + gcmSeal(key, nonce, len, plain);
}

// One stream record under HMAC-SHA1: length, plaintext, tag over the
// counter, the length and the plaintext.
std::string hmacRecord(const std::string& key, const std::string& counter,
                       const std::string& plain) {
  std::string len = u16(unsigned(plain.size()));
  crypto::HmacSha mac(160, int(key.size()), key.data());
  // The counter goes into the tag but not into the returned record, so a receiver has to keep its
  // own count. "plain" makes 2 + 5 + 20 = 27 bytes.
  std::string covered = counter + len + plain;
  mac.update(int(covered.size()), covered.data());
  unsigned char tag[20];
  mac.final(tag, 20);
  return len + plain + std::string(reinterpret_cast<char*>(tag), 20);
}

// The core needs a callback object; the tests call the cipher's key-change methods themselves, so
// nothing has to happen here.
struct NoMessages : rfb::CipherCoreCallback {
  void outgoingKeysChanged() override {}
  void checkIncomingLevel(int) override {}
  rfb::MsgWriter* getWriter() override { return nullptr; }
  void peerIdEstablished(int, const unsigned char*) override {}
};

// A core after its handshake with the given levels and key counts.
void restore(rfb::CipherCore& core, int inLevel, int outLevel, uint32_t inCount,
             uint32_t outCount) {
  // Writes the state in the order CipherCore::unserialize reads it, so the two must change
  // together. The fixed fill bytes make the keying material repeatable, and the two counts select
  // it: raising a direction's count gives that direction new keys.
  rdr::MemOutStream os;
  os.writeBytes(std::string(96, 'c').data(), 96);
  os.writeU8(0);
  os.writeU8(rfb::CipherCore::IDLE);
  os.writeBytes(std::string(48, 'i').data(), 48);
  os.writeBytes(std::string(48, 'o').data(), 48);
  os.writeU8(uint8_t(inLevel));
  os.writeU8(uint8_t(outLevel));
  os.writeU32(inCount);
  os.writeU32(outCount);
  os.writeBytes(std::string(32, 's').data(), 32);
  rdr::MemInStream is(os.data(), os.length());
  core.unserialize(is);
}

// Records each datagram as one string, joining its ranges, so a test can compare the exact bytes
// sent.
struct WireDgram : io::Dgram {
  void send(int count, const rdr::Bytes* ranges) override {
    std::string d;
    for (int i = 0; i < count; i++)
      d.append(reinterpret_cast<const char*>(ranges[i].data), size_t(ranges[i].length));
    sent.push_back(d);
  }
  std::optional<rdr::Bytes> receive() override { return std::nullopt; }
  void setHandler(io::DgramHandler*) override {}
  const char* displayName() override { return "wire"; }
  const char* myEndpoint() override { return "me"; }
  int mtu() override { return 1500; }
  int maxRecvSize() override { return 2000; }
  std::vector<std::string> sent;
};

// The dgramCalls count shows when the cipher hands the connection a protected datagram.
struct TestConn : rfb::Connection {
  void dgramAvailable() override { dgramCalls++; }
  void suspendMsgs(bool suspend) override { resumed += suspend ? 0 : 1; }
  int dgramCalls = 0;
  int resumed = 0;
};

// A connection over memory streams with a server core.
struct Wire {
  explicit Wire(rfb::CipherSuite s, bool withDgram = false) : suite(s), core(s, 1, &callback) {
    conn.setInStream(&plainIn);
    conn.setOutStream(&plainOut);
    if (withDgram) {
      dgram = new WireDgram;
      conn.setMediaDgram(plat::SharedPtr<io::Dgram>(dgram));
    }
    // Every Wire starts with this same state, so two of them with one suite derive equal keys. The
    // transfer tests depend on that.
    restore(core, 1, 1, 0, 0);
  }
  // Uses the core's present counts, so the material of an earlier key has to be fetched before
  // restore changes them.
  std::string material(int len, bool incoming, bool stream) {
    Buf b;
    core.deriveKeyingMaterial(b, len, incoming, stream);
    return str(b);
  }
  void feed(const std::string& bytes) { plainIn.writeBytes(bytes.data(), int(bytes.size())); }
  std::string read(int n) {
    std::string s(size_t(n), '\0');
    rdr::InStream* is = conn.getInStream();
    const uint8_t* p = is->readBytes(s.data(), n);
    // readBytes may return a pointer to bytes held elsewhere instead of filling s, and then they
    // are copied.
    if (p != reinterpret_cast<const uint8_t*>(s.data()))
      s.assign(reinterpret_cast<const char*>(p), size_t(n));
    return s;
  }
  // Without the flush the record stays open, which lets a test change keys in the middle of one.
  void write(const std::string& s, bool flush) {
    conn.getOutStream()->writeBytes(s.data(), int(s.size()));
    if (flush) conn.getOutStream()->flush();
  }

  rfb::CipherSuite suite;
  // Declared before core, which receives its address in the constructor.
  NoMessages callback;
  rfb::CipherCore core;
  rdr::MemIoStream plainIn;
  rdr::MemOutStream plainOut;
  // Owned through the connection's SharedPtr; this pointer serves to read what was sent and to
  // compare addresses.
  WireDgram* dgram = nullptr;
  // Last member, so it is destroyed before the memory streams it points to.
  TestConn conn;
};

TEST(CipherAesGcm, OutgoingRecordsAndReKeying) {
  for (rfb::CipherSuite suite : {rfb::CipherSuite(0x0202), rfb::CipherSuite(0x0703)}) {
    SCOPED_TRACE(suite);
    // The material is the key followed by a 12-byte nonce, so the key size decides where the tests
    // split it.
    int keyBytes = rfb::cipherSuiteGcmKeyBits(suite) / 8;
    Wire w(suite);
    CipherAesGcm cipher(suite, &w.conn, 1);
    // Written before the cipher is installed, so it must appear unprotected at the start of the
    // output.
    w.write("plain", true);
    cipher.outgoingKeysChanged(w.core);
    EXPECT_NE(w.conn.getOutStream(), &w.plainOut);
    std::string m0 = w.material(keyBytes + 12, false, true);
    std::string key0 = m0.substr(0, size_t(keyBytes)), nonce0 = m0.substr(size_t(keyBytes));
    w.write("first", true);
    w.write("second", false);
    // New keys: the open record goes out under the old ones first.
    restore(w.core, 1, 1, 0, 1);
    cipher.outgoingKeysChanged(w.core);
    std::string m1 = w.material(keyBytes + 12, false, true);
    EXPECT_NE(m1, m0);
    w.write("third", true);
    // The nonce moves on by one per record under the same key, and a new key starts again from the
    // nonce in its own material.
    EXPECT_EQ(str(w.plainOut),
              "plain" + gcmRecord(key0, nonce0, "first") +
                  gcmRecord(key0, advanced(nonce0, 1), "second") +
                  gcmRecord(m1.substr(0, size_t(keyBytes)), m1.substr(size_t(keyBytes)), "third"));
  }
}

TEST(CipherAesGcm, IncomingRecordsAreCheckedAndRefused) {
  const rfb::CipherSuite suite = 0x0303;
  struct Case {
    const char* what;
    std::function<std::string(const std::string& rec0, const std::string& rec1)> wire;
    const char* delivered;  // plaintext read before the failure
    bool closed;            // the transport ends after the bytes
  } cases[] = {
      {"two good records", [](auto& a, auto& b) { return a + b; }, "helloworld", false},
      {"ciphertext changed",
       [](auto& a, auto&) {
         std::string s = a;
         // Offsets 0 and 1 are the length, so this changes the second ciphertext byte.
         s[3] ^= 0x20;
         return s;
       },
       "", false},
      {"tag changed",
       [](auto& a, auto&) {
         std::string s = a;
         s.back() ^= 1;
         return s;
       },
       "", false},
      {"length changed",
       [](auto& a, auto&) {
         std::string s = a;
         // The header now claims 4 bytes, and dropping the last byte leaves 2 + 4 + 16 = 22,
         // exactly what such a record needs. The record looks complete, so the failure has to come
         // from the tag check.
         s[1] = 4;
         return s.substr(0, s.size() - 1);
       },
       "", false},
      {"record replayed", [](auto& a, auto&) { return a + a; }, "hello", false},
      {"records reordered", [](auto& a, auto& b) { return b + a; }, "", false},
      {"record cut short", [](auto& a, auto&) { return a.substr(0, a.size() - 3); }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Wire w(suite);
    CipherAesGcm cipher(suite, &w.conn, 1);
    std::string m = w.material(32 + 12, true, true);
    std::string key = m.substr(0, 32), nonce = m.substr(32);
    // The second record is sealed with the nonce one further. A replayed first record is therefore
    // checked against the wrong nonce and fails after "hello" was delivered, while swapped records
    // fail at once.
    w.feed(c.wire(gcmRecord(key, nonce, "hello"), gcmRecord(key, advanced(nonce, 1), "world")));
    // Only 20 of the 23 bytes arrive. Ending the transport makes the missing three final.
    if (c.closed) w.plainIn.shutdownWrite();
    // The records are already waiting in the plain stream; the new keys apply to them because
    // reading starts after this call.
    cipher.incomingKeysChanged(w.core);
    ASSERT_NE(w.conn.getInStream(), &w.plainIn);
    // A read that throws appends nothing, so this holds just the records that passed the check.
    std::string got;
    std::string failure;
    try {
      while (got.size() < 10) got += w.read(5);
    } catch (const plat::Exception& e) {
      failure = e.str();
    }
    EXPECT_EQ(got, c.delivered);
    // A truncated record may fail with the transport's own error, so the authentication text is
    // required just for the cases that stay open.
    if (got.size() < 10 && !c.closed) {
      EXPECT_THAT(failure, testing::HasSubstr("AES authentication failure"));
    }
    if (c.closed) {
      EXPECT_FALSE(failure.empty());
    }
  }
}

TEST(CipherAesGcm, IncomingReKeyWithOldDataBufferedIsRefused) {
  Wire w(0x0202);
  CipherAesGcm cipher(0x0202, &w.conn, 1);
  std::string m = w.material(28, true, true);
  std::string record = gcmRecord(m.substr(0, 16), m.substr(16), "hello");
  // A whole record and the first four bytes of another, which are too few to be checked or
  // delivered.
  w.feed(record + record.substr(0, 4));
  cipher.incomingKeysChanged(w.core);
  EXPECT_EQ(w.read(5), "hello");
  w.conn.getInStream()->setCheckpoint();
  try {
    // Fails for want of data, but leaves the four bytes buffered in the AES-GCM stream, the
    // condition the re-key must refuse.
    w.read(1);
  } catch (const plat::Exception&) {
  }
  restore(w.core, 1, 1, 1, 0);
  try {
    cipher.incomingKeysChanged(w.core);
    ADD_FAILURE() << "re-keyed over buffered data";
  } catch (const plat::ProtocolError& e) {
    EXPECT_THAT(e.str(), testing::HasSubstr("AES-GCM-tagged data remaining"));
  }
}

TEST(CipherAesGcm, DatagramPathIsProtectedOnceBothDirectionsHaveKeys) {
  {
    Wire w(0x0202);
    CipherAesGcm cipher(0x0202, &w.conn, 1);
    cipher.outgoingKeysChanged(w.core);
    cipher.incomingKeysChanged(w.core);
    // With no datagram on the connection, keying both directions must not make one appear.
    EXPECT_FALSE(w.conn.getMediaDgram());
    EXPECT_EQ(w.conn.dgramCalls, 0);
  }
  Wire w(0x0202, true);
  CipherAesGcm cipher(0x0202, &w.conn, 1);
  cipher.outgoingKeysChanged(w.core);
  // One keyed direction is not enough: the connection still uses the plain datagram.
  EXPECT_EQ(w.conn.getMediaDgram().get(), w.dgram);
  cipher.incomingKeysChanged(w.core);
  EXPECT_EQ(w.conn.dgramCalls, 1);
  ASSERT_NE(w.conn.getMediaDgram().get(), w.dgram);
  w.conn.getMediaDgram()->sendBytes("media", 5);
  // The last argument selects datagram material, which is separate from that of the streams.
  std::string m = w.material(28, false, false);
  // The first datagram has sequence number zero. Its four bytes go in front of the ciphertext and
  // are also the additional data.
  std::string seq(4, '\0');
  ASSERT_EQ(w.dgram->sent.size(), 1u);
  EXPECT_EQ(w.dgram->sent[0], seq + gcmSeal(m.substr(0, 16), m.substr(16), seq, "media"));
}

TEST(CipherAesGcm, TransferContinuesTheStreamsAndRekeysTheDatagram) {
  Wire w(0x0202, true);
  CipherAesGcm cipher(0x0202, &w.conn, 1);
  cipher.outgoingKeysChanged(w.core);
  cipher.incomingKeysChanged(w.core);
  w.write("one", true);
  rdr::MemOutStream state;
  cipher.serialize(state);

  // This core is in the same state as the first, so its datagram keys can be derived anew while
  // the streams continue from the serialized state.
  Wire moved(0x0202, true);
  CipherAesGcm restored(0x0202, &moved.conn, 1);
  rdr::MemInStream is(state.data(), state.length());
  restored.unserialize(is, moved.core);
  EXPECT_EQ(moved.conn.dgramCalls, 1);
  moved.write("two", true);
  // "one" used the first nonce before the transfer, so "two" must be sealed with the next one.
  std::string m = w.material(28, false, true);
  EXPECT_EQ(str(moved.plainOut), gcmRecord(m.substr(0, 16), advanced(m.substr(16), 1), "two"));
}

TEST(CipherAesGcmHmacSha1, LevelsSwitchOneDirectionAtATime) {
  Wire w(0x0204, true);
  CipherAesGcmHmacSha1 cipher(&w.conn, 1);
  cipher.outgoingKeysChanged(w.core);
  cipher.incomingKeysChanged(w.core);
  // All 80 bytes are derived at either level; at level 1 the first 28 serve as key and nonce.
  std::string out1 = w.material(80, false, true);
  w.write("gcm", true);
  EXPECT_EQ(str(w.plainOut), gcmRecord(out1.substr(0, 16), out1.substr(16, 12), "gcm"));

  // The server drops to level 2; the viewer's records stay AES-GCM.
  restore(w.core, 1, 2, 0, 1);
  cipher.outgoingKeysChanged(w.core);
  std::string out2 = w.material(80, false, true);
  w.write("mac", true);
  // At level 2 the 64-byte key is followed by the 16-byte starting counter, which "mac" uses as it
  // is and "again" advanced by one.
  std::string expected = gcmRecord(out1.substr(0, 16), out1.substr(16, 12), "gcm") +
                         hmacRecord(out2.substr(0, 64), out2.substr(64), "mac") +
                         hmacRecord(out2.substr(0, 64), advanced(out2.substr(64), 1), "again");
  w.write("again", true);
  EXPECT_EQ(str(w.plainOut), expected);
  // The incoming count is still 0, so these are the viewer's first keys, untouched by the outgoing
  // switch.
  std::string in = w.material(80, true, true);
  w.feed(gcmRecord(in.substr(0, 16), in.substr(16, 12), "viewer"));
  EXPECT_EQ(w.read(6), "viewer");

  // Both directions at level 2: the HMAC datagram replaces the AES-GCM one,
  // not before.
  EXPECT_EQ(w.conn.dgramCalls, 1);
  io::Dgram* gcmDgram = w.conn.getMediaDgram().get();
  // Just the incoming count rises here. The outgoing count stays at 1, so out2 remains valid for
  // the check after the transfer.
  restore(w.core, 2, 2, 1, 1);
  w.conn.getInStream()->setCheckpoint();
  cipher.incomingKeysChanged(w.core);
  EXPECT_EQ(w.conn.dgramCalls, 2);
  EXPECT_NE(w.conn.getMediaDgram().get(), gcmDgram);
  EXPECT_NE(w.conn.getMediaDgram().get(), w.dgram);
  std::string in2 = w.material(80, true, true);
  std::string good = hmacRecord(in2.substr(0, 64), in2.substr(64), "plain");
  std::string bad = good;
  // Offset 4 is the third plaintext byte, after the two length bytes. The text travels
  // unencrypted, so the tag is what exposes the change.
  bad[4] ^= 1;
  w.feed(good + bad);
  EXPECT_EQ(w.read(5), "plain");
  try {
    w.read(5);
    ADD_FAILURE() << "changed record accepted";
  } catch (const plat::Exception& e) {
    EXPECT_THAT(e.str(), testing::HasSubstr("HMAC authentication failure"));
  }

  rdr::MemOutStream state;
  cipher.serialize(state);
  // This core is at level 1, yet the output below must be HMAC: the kind comes from the serialized
  // state, not from the core.
  Wire moved(0x0204);
  CipherAesGcmHmacSha1 restored(&moved.conn, 1);
  rdr::MemInStream is(state.data(), state.length());
  restored.unserialize(is, moved.core);
  moved.write("next", true);
  // "mac" and "again" used the first two counter values, hence an advance by 2.
  EXPECT_EQ(str(moved.plainOut),
            hmacRecord(out2.substr(0, 64), advanced(out2.substr(64), 2), "next"));
}

}  // namespace
}  // namespace rfbsec
