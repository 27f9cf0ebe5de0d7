// The cipher-suite vocabulary, the PSK entries and the bounded negotiation
// message.
#include "kqcore/libs/rfb/CipherSuites.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace rfb {
namespace {

// Copies by the stored length and not as a C string, because the expected wire forms contain zero
// bytes that would end a C string early.
std::string bytes(const plat::MBuf<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}
std::string bytes(rdr::MemOutStream& os) {
  return std::string(reinterpret_cast<const char*>(os.data()), size_t(os.length()));
}
// High byte first, as in the wire form: u16(0x0602) gives the bytes 06 02. The cast to char keeps
// only eight bits, so the caller must pass a value that fits in 16.
std::string u16(unsigned v) {
  return {char(v >> 8), char(v)};
}
std::string u32(unsigned v) {
  return u16(v >> 16) + u16(v & 0xffff);
}

// Each row fixes what one identifier must yield from every property function. The row for 0x0204
// is the one to watch: it has a 128-bit key but 0 GCM bits, its level 2 cipher is NULL-HMAC-SHA1,
// and it counts as encrypting while its security text reads "no encryption".
TEST(CipherSuiteTable, PropertiesOfEverySuite) {
  struct Case {
    CipherSuite id;
    const char* name;
    int gcmBits, keyBits, hashBits;
    bool psk, b, encrypts;
    const char* level1;
    const char* level2;
    const char* security;
  } cases[] = {
      {0x0101, "SignOnly", 0, 0, 256, false, false, false, "NULL", "[invalid]", "no encryption"},
      {0x0202, "RA4_128", 128, 128, 256, false, false, true, "AES-GCM-128", "[invalid]",
       "128-bit AES encryption"},
      {0x0303, "RA4_256", 256, 256, 512, false, false, true, "AES-GCM-256", "[invalid]",
       "256-bit AES encryption"},
      {0x0b03, "RA4b_256", 256, 256, 512, false, true, true, "AES-GCM-256", "[invalid]",
       "256-bit AES encryption"},
      {0x0204, "RA4ne_128", 0, 128, 256, false, false, true, "AES-GCM-128", "NULL-HMAC-SHA1",
       "no encryption"},
      {0x0402, "RA4-PSK-Only_128", 128, 128, 256, true, false, true, "AES-GCM-128", "[invalid]",
       "128-bit AES encryption"},
      {0x0403, "RA4-PSK-Only_256", 256, 256, 512, true, false, true, "AES-GCM-256", "[invalid]",
       "256-bit AES encryption"},
      {0x0c03, "RA4b-PSK-Only_256", 256, 256, 512, true, true, true, "AES-GCM-256", "[invalid]",
       "256-bit AES encryption"},
      {0x0602, "RA4-PSK_128", 128, 128, 256, true, false, true, "AES-GCM-128", "[invalid]",
       "128-bit AES encryption"},
      {0x0703, "RA4-PSK_256", 256, 256, 512, true, false, true, "AES-GCM-256", "[invalid]",
       "256-bit AES encryption"},
      {0x0f03, "RA4b-PSK_256", 256, 256, 512, true, true, true, "AES-GCM-256", "[invalid]",
       "256-bit AES encryption"},
      {0x0001, "Null", 0, 0, 256, false, false, false, "NULL", "[invalid]", "no encryption"},
  };
  // The static makes init run once per process, and the comma expression drops its result so that
  // the flag is simply true.
  static const bool localised = (loc::Localize::instance().init({}), true);
  ASSERT_TRUE(localised);
  // The security texts are localised, so the language is pinned to English before they are
  // compared with the table.
  loc::test::setLocaleParam("en");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(cipherSuiteName(c.id).c_str(), c.name);
    EXPECT_EQ(cipherSuiteFromName(c.name), c.id);
    EXPECT_EQ(cipherSuiteGcmKeyBits(c.id), c.gcmBits);
    EXPECT_EQ(cipherSuiteKeyBits(c.id), c.keyBits);
    EXPECT_EQ(cipherSuiteHashBits(c.id), c.hashBits);
    EXPECT_EQ(cipherSuiteUsesPsk(c.id), c.psk);
    EXPECT_EQ(cipherSuiteIsB(c.id), c.b);
    EXPECT_EQ(cipherSuiteEncrypts(c.id), c.encrypts);
    EXPECT_STREQ(recordCipherName(c.id, 1).c_str(), c.level1);
    EXPECT_STREQ(recordCipherName(c.id, 2).c_str(), c.level2);
    // No suite has a level 3, and in the table only 0x0204 has a level 2; a level without a cipher
    // gives "[invalid]", which differs from the "[unknown]" of an undefined record cipher.
    EXPECT_STREQ(recordCipherName(c.id, 3).c_str(), "[invalid]");
    EXPECT_STREQ(cipherSuiteSecurityText(c.id).c_str(), c.security);
  }
  // A failed EXPECT does not leave the loop, so this line is reached after mismatches too and the
  // language setting is put back.
  loc::test::setLocaleParam(nullptr);
  EXPECT_STREQ(cipherSuiteAlgorithms(0x0204).c_str(),
               "RSA-OAEP, ECDHE-Curve25519, SHA-256, AES-GCM-128/NULL-HMAC-SHA1");
  EXPECT_STREQ(cipherSuiteAlgorithms(0x0c03).c_str(), "ECDHE-Curve448, PSK, SHA-512, AES-GCM-256");
}

// An unknown identifier still yields a printable text with its hex value, while an unknown name
// yields 0. "RA4" shows that a mere prefix of known names is no match.
TEST(CipherSuiteTable, UnknownIdsAndNames) {
  EXPECT_STREQ(cipherSuiteName(0x0305).c_str(), "[unknown cipherSuite 0x0305]");
  EXPECT_STREQ(cipherSuiteAlgorithms(0x0305).c_str(), "[unknown cipherSuite 0x0305]");
  EXPECT_EQ(cipherSuiteFromName("ra4b-psk_256"), 0x0f03u);
  EXPECT_EQ(cipherSuiteFromName("RA4"), 0u);
  EXPECT_EQ(cipherSuiteFromName(nullptr), 0u);
  // The low three bits of these are 0, 5, 6 and 7, none of which occurs in the table above. 0x0f07
  // has the high bits of the valid 0x0f03 and is unknown all the same.
  for (CipherSuite undefined : {0x0000u, 0x0005u, 0x0106u, 0x0f07u})
    EXPECT_STREQ(recordCipherName(undefined, 1).c_str(), "[unknown]") << undefined;
  // cipherSuiteEncrypts excludes just two identifiers, so an undefined one counts as encrypting; a
  // true result does not show that the suite exists.
  EXPECT_TRUE(cipherSuiteEncrypts(0x0305));
}

// The identity field holds 31 bytes and a terminator. In the second case the two-byte character
// would take bytes 31 and 32, so 30 bytes remain; in the third the invalid byte FF becomes the
// three-byte replacement character.
TEST(PskEntry, IdentityIsCutOnACharacterBoundary) {
  struct Case {
    std::string received;
    std::string kept;
  } cases[] = {
      {std::string(40, 'a'), std::string(31, 'a')},
      // A two-byte character across byte 31 is left out whole.
      {std::string(30, 'a') + "\xc3\xa9" + "zz", std::string(30, 'a')},
      {"abc\xff", "abc\xef\xbf\xbd"},
      {"", ""},
  };
  for (const Case& c : cases) {
    rdr::MemOutStream os;
    // An entry on the wire is a one-byte identity length and the identity, a 16-bit data length
    // and the data, then a 16-bit suite count and the suites.
    os.writeU8(uint8_t(c.received.size()));
    os.writeBytes(c.received.data(), int(c.received.size()));
    os.writeU16(2);
    os.writeBytes("k1", 2);
    os.writeU16(1);
    os.writeU16(0x0602);
    rdr::MemInStream is(os.data(), os.length());
    PskEntry e;
    e.read(is);
    EXPECT_EQ(std::string(e.identity), c.kept);
    EXPECT_EQ(bytes(e.data), "k1");
    // The flag that the data member starts with must still be set once read has filled in the
    // received key.
    EXPECT_TRUE(e.data.wipe());
    EXPECT_EQ(e.suites, (kqutil::SecNums{0x0602}));
  }
}

TEST(PskEntry, ListsCopiesAndSelection) {
  rdr::MemOutStream empty;
  writePskEntries({}, empty);
  // An empty list is still written, as a 16-bit count of zero.
  EXPECT_EQ(bytes(empty), std::string(2, '\0'));
  EXPECT_TRUE(pskEntriesForCipherSuite({}, 0x0602).empty());

  std::vector<PskEntry> entries{
      PskEntry("one", plat::MBuf<unsigned char>((const unsigned char*)"A", 1), {0x0602, 0x0703}),
      PskEntry("two", plat::MBuf<unsigned char>((const unsigned char*)"BB", 2), {0x0703}),
      PskEntry("three", plat::MBuf<unsigned char>(), {0x0f03})};
  rdr::MemOutStream os;
  writePskEntries(entries, os);
  // The first 15 bytes are the list count (2), the identity with its length (4), the data with its
  // length (3) and the suite count with two suites (6).
  EXPECT_EQ(bytes(os).substr(0, 15),
            u16(3) + "\x03one" + u16(1) + "A" + u16(2) + u16(0x0602) + u16(0x0703));
  rdr::MemInStream is(os.data(), os.length());
  std::vector<PskEntry> back = readPskEntries(is);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_STREQ(back[2].identity, "three");

  // Selection goes by exact identifier and keeps the list order. "three" offers 0x0f03, which
  // differs from 0x0703 only in bit 11, and is left out.
  std::vector<PskEntry> for703 = pskEntriesForCipherSuite(back, 0x0703);
  ASSERT_EQ(for703.size(), 2u);
  EXPECT_STREQ(for703[0].identity, "one");
  EXPECT_STREQ(for703[1].identity, "two");
  EXPECT_EQ(bytes(for703[1].data), "BB");

  PskEntry moved(std::move(for703[1]));
  // A move must empty the source, so that the key bytes are not left behind in a second entry.
  EXPECT_TRUE(for703[1].data.empty());
  EXPECT_EQ(bytes(moved.data), "BB");
  EXPECT_TRUE(moved.data.wipe());
}

TEST(CipherNegotiation, RecordHoldsEveryFieldInOrder) {
  std::vector<PskEntry> entries{
      PskEntry("id", plat::MBuf<unsigned char>((const unsigned char*)"xyz", 3), {0x0703})};
  plat::MBuf<unsigned char> record = encodeCipherNegotiation(Version(5, 0), {0x0303, 0x0202}, true,
                                                             entries, Version(6, 1), 0x0202);
  // Versions are written as two 32-bit numbers, major then minor, and the client's part comes
  // before the server's version and the chosen suite. Both sides digest this record, so a change
  // of order or width here would break the handshake between them.
  std::string want = u32(5) + u32(0) + u16(2) + u16(0x0303) + u16(0x0202) + "\x01" + u16(1) +
                     "\x02id" + u16(3) + "xyz" + u16(1) + u16(0x0703) + u32(6) + u32(1) +
                     u16(0x0202);
  EXPECT_EQ(bytes(record), want);
  // The record contains the pre-shared key bytes, so its buffer needs the wipe flag as much as the
  // entry does.
  EXPECT_TRUE(record.wipe());

  // Empty lists keep their zero counts and the order flag its byte, so the record is 8 + 2 + 1 + 2
  // + 8 + 2 = 23 bytes and no field can be mistaken for its neighbour.
  plat::MBuf<unsigned char> bare =
      encodeCipherNegotiation(Version(5, 0), {}, false, {}, Version(5, 0), 0x0101);
  EXPECT_EQ(bytes(bare), u32(5) + u32(0) + u16(0) + std::string(1, '\0') + u16(0) + u32(5) +
                             u32(0) + u16(0x0101));
}

// A client's message 21 body with `suites` suites and `entries` entries of
// `dataLen` data bytes and `entrySuites` suites each.
std::string negotiation(int suites, int entries, int dataLen, int entrySuites) {
  // The random has a fixed 32 bytes and therefore no length before it.
  std::string s(32, 'r');
  s += u16(unsigned(suites));
  for (int i = 0; i < suites; i++) s += u16(0x0202);
  s += '\1';
  s += u16(unsigned(entries));
  for (int i = 0; i < entries; i++) {
    // One entry takes 9 + dataLen + 2 * entrySuites bytes: 3 for the identity, 2 for each of the
    // three...
    s += std::string("\x02id") + u16(unsigned(dataLen)) + std::string(size_t(dataLen), 'k');
    s += u16(unsigned(entrySuites));
    for (int j = 0; j < entrySuites; j++) s += u16(0x0602);
  }
  return s;
}

// The largest accepted body is 165 bytes plus four entries of 1159, or 4801 in all. With 16 such
// entries each count is within its own limit, but the 18709 bytes exceed the 16384 allowed for the
// whole message. The last case announces 65535 suites and sends none, so the count itself must be
// refused.
TEST(CipherNegotiation, ViewerOfferIsBounded) {
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  } cases[] = {
      {"largest accepted lists", negotiation(64, 4, 1024, 64), true},
      {"65 suites", negotiation(65, 0, 0, 0), false},
      {"17 entries", negotiation(1, 17, 0, 0), false},
      {"data above 1 KiB", negotiation(1, 1, 1025, 1), false},
      {"65 suites in an entry", negotiation(1, 1, 4, 65), false},
      {"whole message too long", negotiation(64, 16, 1024, 64), false},
      {"counts far beyond the data", std::string(32, 'r') + u16(0xffff), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rdr::MemInStream is(c.body.data(), int(c.body.size()));
    CipherNegotiation n;
    if (c.accepted) {
      ASSERT_NO_THROW(n.read(is));
      EXPECT_EQ(n.suites.size(), 64u);
      EXPECT_EQ(n.entries.size(), 4u);
      EXPECT_TRUE(n.clientOrder);
      EXPECT_EQ(bytes(n.clientRandom), std::string(32, 'r'));
    } else {
      EXPECT_THROW(n.read(is), plat::ProtocolError);
      // A refused offer must leave both lists empty, even where the suites were well formed and
      // the fault lies in a later entry.
      EXPECT_TRUE(n.suites.empty());
      EXPECT_TRUE(n.entries.empty());
    }
  }
}

}  // namespace
}  // namespace rfb
