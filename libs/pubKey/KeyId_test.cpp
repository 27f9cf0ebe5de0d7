// Key hashes against what openssl computes, the identifier's wire form and
// display texts, and the DER-to-raw conversion of ECDSA signatures.
#include "libs/pubKey/KeyId.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "libs/pubKey/AuthorizedKey.h"
#include "libs/pubKey/EcdsaDer.h"
#include "libs/pubKey/TestKeys_test.h"
#include "libs/pubKey/UserKey.h"

namespace pubKey {
namespace {

std::string hex(const plat::MBuf<unsigned char>& b) {
  return plat::binToHex(b.length(), b.data()).c_str();
}

// A certificate is enough here, since hashing needs only the public key.
UserKey keyOfCertificate(const std::string& pem, const char* user) {
  ssl::SslCertificatePtr cert = ssl::SslCertificate::fromPem(pem.c_str());
  UserKey key;
  key.setFromCertificate(*cert);
  key.user = plat::String(user);
  return key;
}

// The SPKI-SHA-1 is the key identifier certificates carry; the SHA-256 hash
// is over the key's wire form, with the RSA exponent in its short form.
TEST(KeyHashes, MatchOpensslAndTheWireForm) {
  test::TestKeys keys;
  // RSA takes one branch of the hashing code and the three curves take the other, with points of
  // different sizes.
  for (const char* kind : {"rsa:2048", "P-256", "P-384", "P-521"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(keys.make("k", kind));
    UserKey key = keyOfCertificate(keys.certPem("k"), "alice");
    ASSERT_TRUE(key.rsa || key.ec);
    KeyId spki = KeyId::fromUserKey(key, kKeySpkiSha1);
    // The expected value is read from the certificate, so it does not depend on the code under
    // test.
    EXPECT_EQ(hex(spki.spki), keys.subjectKeyId("k"));
    EXPECT_TRUE(spki.sha256.empty());

    // The wire form is written again here and hashed directly, to check which bytes the SHA-256
    // covers.
    rdr::MemOutStream wire;
    if (key.rsa)
      key.rsa->write(wire, true);
    else
      key.ec->writePublicKey(wire);
    plat::MBuf<unsigned char> expected;
    crypto::shaDigest(256, wire.length(), wire.data(), expected, false);
    KeyId sha = KeyId::fromUserKey(key, kKeySha256);
    EXPECT_EQ(hex(sha.sha256), hex(expected));
    if (key.rsa) {
      // u32 bits, 256 modulus bytes, u16 3 and 01 00 01.
      ASSERT_EQ(wire.length(), 4 + 256 + 2 + 3);
      // Offset 260 skips the 4-byte bit count and the 256 modulus bytes. The five bytes left are
      // the exponent's length, 3, and 65537 as 01 00 01.
      EXPECT_EQ(hex(plat::MBuf<unsigned char>(wire.data() + 260, 5)),
                "000301"
                "0001");
    }
    // Two calls append two identifiers each, so indexes 0 and 1 carry the key's own user and 2 and
    // 3 carry the name passed in.
    KeyIdList ids;
    addKeyIds(key, ids, nullptr);
    addKeyIds(key, ids, "bob");
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0]->kind(), kKeySha256);
    EXPECT_EQ(ids[1]->kind(), kKeySpkiSha1);
    EXPECT_STREQ(ids[1]->user.c_str(), "alice");
    EXPECT_STREQ(ids[2]->user.c_str(), "bob");
    // The entry matches by SHA-256, so the second identifier is refused although it names the same
    // key.
    AuthorizedKey entry = AuthorizedKey::fromUserKey(key, nullptr, false);
    EXPECT_TRUE(keyMatches(entry, *ids[0]));
    EXPECT_FALSE(keyMatches(entry, *ids[1]));
    EXPECT_STREQ(entry.label.c_str(),
                 ("alice@" + std::string(os::getShortHostName().c_str())).c_str());
  }
}

// Builds the string byte by byte, so zero bytes are kept, where a string made from a plain literal
// would end at the first one.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

// Each accepted wire string is read and, where its kind is known, written back. A null user marks
// the row whose name is changed while reading, so neither the name nor the written bytes are
// compared there.
TEST(KeyIdWire, ReadsWritesAndRefuses) {
  const std::string hash32(32, '\x11'), hash20(20, '\x22');
  const struct {
    const char* what;
    std::string wire;
    int kind;  // -1: refused
    const char* user;
  } cases[] = {
      {"sha-256", bytes({1, 32}) + hash32 + bytes({3}) + "bob", kKeySha256, "bob"},
      {"spki", bytes({2, 20}) + hash20 + bytes({0}), kKeySpkiSha1, ""},
      {"other kind, read and dropped", bytes({3, 4, 9, 9, 9, 9, 1}) + "x", 0, "x"},
      {"longest hash", bytes({1, 64}) + std::string(64, 'h') + bytes({0}), kKeySha256, ""},
      {"empty hash", bytes({1, 0, 0}), -1, ""},
      {"hash too long", bytes({1, 65}) + std::string(65, 'h') + bytes({0}), -1, ""},
      {"bad UTF-8 name repaired", bytes({2, 20}) + hash20 + bytes({2, 0xC3, 0x28}), kKeySpkiSha1,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rdr::MemInStream in(c.wire.data(), int(c.wire.size()));
    KeyId id;
    if (c.kind < 0) {
      // The length check throws before the hash is read, so lengths 0 and 65 give the same
      // message.
      try {
        id.read(in);
        ADD_FAILURE() << "read";
      } catch (const plat::Exception& e) {
        EXPECT_STREQ(e.str(), "Protocol error: unexpected hash length");
      }
      continue;
    }
    id.read(in);
    // Nothing may be left over, even for an unknown kind, or whatever follows on the stream would
    // be read from the wrong place.
    EXPECT_EQ(in.nUnread(), 0);
    EXPECT_EQ(id.kind(), c.kind);
    if (c.user) {
      EXPECT_STREQ(id.user.c_str(), c.user);
    }
    // Kind 0 has no hash to send back: write() would label it as kind 2 with length 0.
    if (!c.kind) continue;
    rdr::MemOutStream out;
    id.write(out);
    if (c.user) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length())),
                c.wire);
    }
  }
  // A name longer than 255 bytes is cut.
  KeyId id;
  id.spki.assign(reinterpret_cast<const unsigned char*>(hash20.data()), 20);
  id.user = plat::String(std::string(300, 'u').c_str());
  rdr::MemOutStream out;
  id.write(out);
  // Kind and length take 2 bytes, the hash 20, the name's length 1 and the cut name 255, which
  // makes 278.
  EXPECT_EQ(out.length(), 2 + 20 + 1 + 255);
}

// Hands out the wire in chunks cut at given offsets; every refill moves the
// unread bytes to another buffer and overwrites the old one, as a stream
// whose buffer is compacted or reallocated does.
class MovingInStream : public rdr::InStream {
 public:
  MovingInStream(std::string wire, std::vector<size_t> cuts)
      : wire(std::move(wire)), cuts(std::move(cuts)) {
    setRewindable(false);
  }
  // Adds what was consumed from earlier buffers to the offset in the current one, so the position
  // keeps counting across refills.
  int pos() override { return int(consumedBefore + size_t(ptr - buffers[current].data())); }

 protected:
  // Moves the unread bytes to the other buffer and appends the wire up to the next cut. The size
  // asked for is ignored, so a single call may bring too little and the reader has to call again.
  bool overrun(int) override {
    if (next >= wire.size()) throw rdr::EndOfStream();
    std::vector<uint8_t>& old = buffers[current];
    current ^= 1;
    std::vector<uint8_t>& fresh = buffers[current];
    // Has to be added up while ptr still points into the old buffer.
    consumedBefore += size_t(ptr - old.data());
    fresh.assign(ptr, end);
    size_t upTo = wire.size();
    // Takes the first cut beyond what was already handed out, so the cuts must be in ascending
    // order. With a single cut at 5, the first refill brings bytes 0 to 4 and the second brings
    // the rest.
    for (size_t cut : cuts)
      if (cut > next) {
        upTo = cut;
        break;
      }
    fresh.insert(fresh.end(), wire.begin() + long(next), wire.begin() + long(upTo));
    next = upTo;
    // Done only after the unread bytes were copied. The old buffer stays allocated, so a pointer
    // kept into it reads EE bytes and the comparison fails, instead of passing on stale but
    // correct data.
    std::fill(old.begin(), old.end(), uint8_t(0xEE));
    ptr = checkpointPtr = fresh.data();
    end = ptr + fresh.size();
    return true;
  }

 private:
  std::string wire;
  std::vector<size_t> cuts;
  std::vector<uint8_t> buffers[2];
  int current = 0;
  size_t next = 0;
  size_t consumedBefore = 0;
};

// However the network splits an identifier, the hash read is the one sent.
TEST(KeyIdWire, SplitAnywhereReadsTheHashSent) {
  std::string hash32, hash20;
  // No two bytes within a hash are equal, so a shifted or partly overwritten copy shows up.
  for (int i = 0; i < 32; i++) hash32 += char(0x40 + i);
  for (int i = 0; i < 20; i++) hash20 += char(0x80 + i);
  const struct {
    const char* what;
    std::string wire;
    int kind;
    std::string hash;
  } cases[] = {
      {"sha-256", bytes({1, 32}) + hash32 + bytes({5}) + "alice", kKeySha256, hash32},
      {"spki", bytes({2, 20}) + hash20 + bytes({3}) + "bob", kKeySpkiSha1, hash20},
  };
  for (const auto& c : cases) {
    // The SHA-256 wire is 2 + 32 + 1 + 5 = 40 bytes, which gives cuts 1 to 39. Cut 34 falls right
    // after the hash: the hash is complete in the first buffer, and reading the name forces the
    // refill that moves it.
    for (size_t cut = 1; cut < c.wire.size(); cut++) {
      SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(cut));
      MovingInStream in(c.wire, {cut});
      KeyId id;
      id.read(in);
      EXPECT_EQ(id.kind(), c.kind);
      const plat::MBuf<unsigned char>& got = c.kind == kKeySha256 ? id.sha256 : id.spki;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), size_t(got.length())),
                c.hash);
      // Counts all bytes of both chunks, so none was skipped or read twice at the move.
      EXPECT_EQ(in.pos(), int(c.wire.size()));
    }
  }
}

TEST(KeyIdWire, DisplayTexts) {
  KeyId sha, spki, none;
  sha.sha256.assign(plat::MBuf<unsigned char>(32));
  spki.spki.assign(plat::MBuf<unsigned char>(20));
  // The first twelve bytes are F0 to FB, whose base64 form includes both '/' and '+'.
  for (int i = 0; i < 32; i++) sha.sha256[i] = static_cast<unsigned char>(0xF0 + (i & 15));
  for (int i = 0; i < 20; i++) spki.spki[i] = static_cast<unsigned char>(0xA0 + i);
  EXPECT_STREQ(sha.displayText().c_str(), "8PHy8/T19vf4+fr7...");
  // Twelve bytes make 16 base64 characters without padding, and the dots add 3.
  EXPECT_EQ(sha.displayText().length(), 19);
  EXPECT_STREQ(spki.displayText().c_str(), "SPKI-SHA-1:a0a1a2a3a4a5a6a7...");
  // The prefix has 11 characters, eight bytes make 16 hex digits, and the dots add 3.
  EXPECT_EQ(spki.displayText().length(), 30);
  EXPECT_STREQ(none.displayText().c_str(), "");
}

// In the padding row r is 00 80 01 and s is 09: r loses its zero and is 2 bytes long, so s is
// widened to 00 09. In the trailing-byte row the sequence ends at 2 + 6 = 8 while the buffer holds
// 9 bytes.
TEST(EcdsaDer, ToRawAndRefusals) {
  const struct {
    const char* what;
    std::string der;
    std::string raw;  // empty: refused with `error`
    const char* error;
  } cases[] = {
      {"equal lengths", bytes({0x30, 6, 2, 1, 5, 2, 1, 7}), bytes({5, 7}), nullptr},
      {"leading zero dropped, shorter padded", bytes({0x30, 8, 2, 3, 0, 0x80, 1, 2, 1, 9}),
       bytes({0x80, 1, 0, 9}), nullptr},
      {"0x81 length", bytes({0x30, 0x81, 6, 2, 1, 5, 2, 1, 7}), bytes({5, 7}), nullptr},
      {"0x82 length", bytes({0x30, 0x82, 0, 6, 2, 1, 5, 2, 1, 7}), bytes({5, 7}), nullptr},
      {"not a sequence", bytes({0x31, 6, 2, 1, 5, 2, 1, 7}), "", "Bad ASN.1"},
      {"trailing byte", bytes({0x30, 6, 2, 1, 5, 2, 1, 7, 0}), "", "Bad ASN.1"},
      {"integer past the end", bytes({0x30, 6, 2, 1, 5, 2, 9, 7}), "", "Bad ASN.1"},
      {"missing s", bytes({0x30, 3, 2, 1, 5}), "", "Bad ASN.1"},
      {"0x83 length", bytes({0x30, 0x83, 0, 0, 6}), "", "unexpected ASN.1 data"},
      {"empty", "", "", "Bad ASN.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::MBuf<unsigned char> sig(reinterpret_cast<const unsigned char*>(c.der.data()),
                                  int(c.der.size()));
    if (c.error) {
      try {
        ecdsaDerToRaw(sig);
        ADD_FAILURE() << "converted";
      } catch (const plat::Exception& e) {
        EXPECT_STREQ(e.str(), c.error);
      }
      continue;
    }
    // The conversion replaces the buffer's content and length, so the result is read from the same
    // object.
    ecdsaDerToRaw(sig);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sig.data()), size_t(sig.length())), c.raw);
  }
}

}  // namespace
}  // namespace pubKey
