/*
 * Maps cipher suite numbers to names, key sizes and hash sizes, and reads and writes the lists and
 * pre-shared key entries used to negotiate a suite. The low three bits of a suite number select
 * its record cipher, and the size functions work from those bits, not from the name table. Counts
 * read from the peer are checked against limits before memory is reserved for them. The readers
 * build their results in local variables and store them at the end, so a failed read leaves the
 * target object as it was.
 */
#include "kqcore/libs/rfb/CipherSuites.h"

#include <strings.h>

#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/RfbMessages.h"
#include "kqcore/libs/rfb/SCipher.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfb {

namespace {

// In the order the name look-up tests them.
const struct {
  CipherSuite id;
  const char* name;
  const char* algorithms;
} kSuites[] = {
    {0x0101, "SignOnly", "RSA-PSS, SHA-256, NULL encryption"},
    {0x0202, "RA4_128", "RSA-OAEP, ECDHE-Curve25519, SHA-256, AES-GCM-128"},
    {0x0303, "RA4_256", "RSA-OAEP, ECDHE-Curve25519, SHA-512, AES-GCM-256"},
    {0x0b03, "RA4b_256", "RSA-OAEP, ECDHE-Curve448, SHA-512, AES-GCM-256"},
    {0x0204, "RA4ne_128", "RSA-OAEP, ECDHE-Curve25519, SHA-256, AES-GCM-128/NULL-HMAC-SHA1"},
    {0x0402, "RA4-PSK-Only_128", "ECDHE-Curve25519, PSK, SHA-256, AES-GCM-128"},
    {0x0403, "RA4-PSK-Only_256", "ECDHE-Curve25519, PSK, SHA-512, AES-GCM-256"},
    {0x0c03, "RA4b-PSK-Only_256", "ECDHE-Curve448, PSK, SHA-512, AES-GCM-256"},
    {0x0602, "RA4-PSK_128", "RSA-OAEP, ECDHE-Curve25519, PSK, SHA-256, AES-GCM-128"},
    {0x0703, "RA4-PSK_256", "RSA-OAEP, ECDHE-Curve25519, PSK, SHA-512, AES-GCM-256"},
    {0x0f03, "RA4b-PSK_256", "RSA-OAEP, ECDHE-Curve448, PSK, SHA-512, AES-GCM-256"},
    {0x0001, "Null", "NULL key exchange, NULL encryption"},
};

int recordCipher(CipherSuite id) {
  // For example, 0x0204 gives 4 and 0x0b03 gives 3; the remaining bits play no part in the key and
  // hash sizes.
  return int(id & 7);
}

plat::String unknownSuite(CipherSuite id) {
  return plat::String::format("[unknown cipherSuite 0x%04x]", unsigned(id));
}

void readExact(rdr::InStream& is, void* buf, int n) {
  // The stream may return a pointer to bytes held elsewhere; they are copied only in that case.
  const uint8_t* p = is.readBytes(buf, n);
  if (p != buf) std::memcpy(buf, p, size_t(n));
}

// Checks a count read from the viewer before anything of its size exists.
void checkCount(unsigned count, unsigned limit, const char* what) {
  if (count > limit) throw plat::ProtocolError("too many %s (%u, at most %u)", what, count, limit);
}

}  // namespace

plat::String cipherSuiteName(CipherSuite id) {
  for (const auto& s : kSuites)
    if (s.id == id) return plat::String(s.name);
  return unknownSuite(id);
}

plat::String cipherSuiteAlgorithms(CipherSuite id) {
  for (const auto& s : kSuites)
    if (s.id == id) return plat::String(s.algorithms);
  return unknownSuite(id);
}

CipherSuite cipherSuiteFromName(const char* name) {
  // A null or unknown name gives 0, which is not the number of any suite in the table. Matching
  // ignores case.
  if (!name) return 0;
  for (const auto& s : kSuites)
    if (strcasecmp(s.name, name) == 0) return s.id;
  return 0;
}

plat::String recordCipherName(CipherSuite id, int level) {
  static const char* const kLevel1[] = {"NULL", "AES-GCM-128", "AES-GCM-256", "AES-GCM-128"};
  int rc = recordCipher(id);
  // Values 0, 5, 6 and 7 stop here, which also keeps the index below within the four names.
  if (rc < 1 || rc > 4) return plat::String("[unknown]");
  if (level == 1) return plat::String(kLevel1[rc - 1]);
  // Only record cipher 4 has a second level: 0x0204 at level 2 gives NULL-HMAC-SHA1, while 0x0202
  // at level 2 gives [invalid].
  if (level == 2 && rc == 4) return plat::String("NULL-HMAC-SHA1");
  return plat::String("[invalid]");
}

// Record cipher 4 counts as 0 bits here, although cipherSuiteKeyBits reports 128 for it. Callers
// must choose the function that fits their question.
int cipherSuiteGcmKeyBits(CipherSuite id) {
  switch (recordCipher(id)) {
    case 2:
      return 128;
    case 3:
      return 256;
    default:
      return 0;
  }
}

int cipherSuiteKeyBits(CipherSuite id) {
  return recordCipher(id) == 4 ? 128 : cipherSuiteGcmKeyBits(id);
}

int cipherSuiteHashBits(CipherSuite id) {
  // Record cipher 3 uses the 512-bit hash and the others 256. CipherCore passes this value to
  // HKDF, so both ends must agree on it.
  return recordCipher(id) == 3 ? 512 : 256;
}

plat::String cipherSuiteSecurityText(CipherSuite id) {
  // The text follows the GCM key bits, so 0x0204, with 0 bits there, gets the default text.
  switch (cipherSuiteGcmKeyBits(id)) {
    case 128:
      return plat::String(rfbText("rfb_security_128_AES"));
    case 256:
      return plat::String(rfbText("rfb_security_256_AES"));
    default:
      return plat::String(rfbText("rfb_security_no_encryption"));
  }
}

PskEntry::PskEntry() = default;

PskEntry::PskEntry(const char* id, const plat::MBuf<unsigned char>& d, kqutil::SecNums s)
    : suites(std::move(s)) {
  // A null id is passed on with length 0 and leaves the identity empty.
  setIdentity(id, id ? int(std::strlen(id)) : 0);
  data.assign(d);
}

PskEntry::PskEntry(PskEntry&& other) noexcept
    : data(std::move(other.data)), suites(std::move(other.suites)) {
  // The identity is a fixed array, so moving an entry copies it; only the data and the suite list
  // are really moved.
  std::memcpy(identity, other.identity, sizeof identity);
  data.setWipe(true);
}

PskEntry& PskEntry::operator=(PskEntry&& other) noexcept {
  if (this != &other) {
    std::memcpy(identity, other.identity, sizeof identity);
    data = std::move(other.data);
    suites = std::move(other.suites);
  }
  return *this;
}

void PskEntry::setIdentity(const char* text, int len) {
  // Clearing the whole array first removes the tail of a longer former identity. Since at most
  // sizeof identity - 1 characters are copied, the last byte stays zero and ends the string.
  std::memset(identity, 0, sizeof identity);
  if (!text || len <= 0) return;
  plat::String fixed = plat::fixUtf8(text, text + len, int(sizeof identity) - 1);
  std::strncpy(identity, fixed.c_str(), sizeof identity - 1);
}

void PskEntry::read(rdr::InStream& is) {
  // The length is one byte, at most 255, so the identity fits in this buffer.
  char id[256];
  int idLen = is.readU8();
  readExact(is, id, idLen);
  unsigned dataLen = is.readU16();
  checkCount(dataLen, kMaxPskDataBytes, "PSK data bytes");
  plat::MBuf<unsigned char> d(int(dataLen), true);
  if (dataLen) readExact(is, d.data(), int(dataLen));
  unsigned n = is.readU16();
  checkCount(n, kMaxOfferedCipherSuites, "PSK cipher suites");
  kqutil::SecNums s;
  s.reserve(n);
  for (unsigned i = 0; i < n; i++) s.push_back(is.readU16());
  // Members are set only once every field has been read. An exception above leaves the entry
  // unchanged.
  setIdentity(id, idLen);
  plat::secureZero(id, sizeof id);
  data = std::move(d);
  data.setWipe(true);
  suites = std::move(s);
}

void PskEntry::write(rdr::OutStream& os) const {
  int idLen = int(strnlen(identity, sizeof identity));
  os.writeU8(uint8_t(idLen));
  os.writeBytes(identity, idLen);
  os.writeU16(uint16_t(data.length()));
  os.writeBytes(data.data(), data.length());
  suites.write(os);
}

size_t PskEntry::wireSize() const {
  // Must match write() byte for byte, because encodeCipherNegotiation sizes its buffer from it. An
  // identity of 5 characters with 32 data bytes and 2 suites gives 1 + 5 + 2 + 32 + 2 + 4 = 46.
  return 1 + strnlen(identity, sizeof identity) + 2 + size_t(data.length()) + 2 + 2 * suites.size();
}

std::vector<PskEntry> readPskEntries(rdr::InStream& is) {
  unsigned n = is.readU16();
  checkCount(n, kMaxPskEntries, "PSK entries");
  // All entries are created up front, which is why the count is checked first.
  std::vector<PskEntry> out(n);
  for (PskEntry& e : out) e.read(is);
  return out;
}

void writePskEntries(const std::vector<PskEntry>& entries, rdr::OutStream& os) {
  os.writeU16(uint16_t(entries.size()));
  for (const PskEntry& e : entries) e.write(os);
}

// Returns copies in their original order; the result is empty when no entry lists the suite.
std::vector<PskEntry> pskEntriesForCipherSuite(const std::vector<PskEntry>& entries,
                                               CipherSuite id) {
  std::vector<PskEntry> out;
  for (const PskEntry& e : entries)
    if (e.suites.contains(id)) out.push_back(e);
  return out;
}

std::vector<CipherSuite> readCipherSuiteList(rdr::InStream& is) {
  unsigned n = is.readU16();
  checkCount(n, kMaxOfferedCipherSuites, "cipher suites");
  std::vector<CipherSuite> out;
  out.reserve(n);
  for (unsigned i = 0; i < n; i++) out.push_back(is.readU16());
  return out;
}

void CipherNegotiation::read(rdr::InStream& is) {
  plat::MBuf<unsigned char> random(32, true);
  readExact(is, random.data(), 32);
  std::vector<CipherSuite> list = readCipherSuiteList(is);
  bool order = is.readU8() != 0;
  std::vector<PskEntry> psk = readPskEntries(is);
  // Each part is bounded above; the sum is bounded as one message.
  size_t total = 32 + 2 + 2 * list.size() + 1 + 2;
  for (const PskEntry& e : psk) total += e.wireSize();
  if (total > size_t(kMaxCipherNegotiationBytes))
    throw plat::ProtocolError("cipher-suite negotiation too long (%zu bytes)", total);
  clientRandom = std::move(random);
  suites = std::move(list);
  clientOrder = order;
  entries = std::move(psk);
}

plat::MBuf<unsigned char> encodeCipherNegotiation(const Version& client,
                                                  const std::vector<CipherSuite>& clientSuites,
                                                  bool clientOrder,
                                                  const std::vector<PskEntry>& entries,
                                                  const Version& server, CipherSuite chosen) {
  // Written in place: the PSK data it holds leaves no copy behind.
  size_t size = 4 + 4 + 2 + 2 * clientSuites.size() + 1 + 2 + 4 + 4 + 2;
  for (const PskEntry& e : entries) size += e.wireSize();
  plat::MBuf<unsigned char> out(int(size), true);
  rdr::FixedMemOutStream os(out.data(), out.length());
  os.writeU32(uint32_t(client.major));
  os.writeU32(uint32_t(client.minor));
  os.writeU16(uint16_t(clientSuites.size()));
  for (CipherSuite s : clientSuites) os.writeU16(uint16_t(s));
  os.writeU8(clientOrder ? 1 : 0);
  writePskEntries(entries, os);
  os.writeU32(uint32_t(server.major));
  os.writeU32(uint32_t(server.minor));
  os.writeU16(uint16_t(chosen));
  return out;
}

void serverCipherSuites(SCipherFactoryMgr* mgr, std::vector<CipherSuite>& out,
                        const std::vector<PskEntry>& entries, SConnection* conn) {
  // The manager's order is kept and unavailable suites are dropped. Results are appended, so
  // anything already in out stays in front.
  std::vector<int> listed;
  mgr->getCipherSuites(listed, conn->getIoFlags());
  for (int s : listed)
    if (mgr->isAvailable(s, entries, conn)) out.push_back(CipherSuite(s));
}

}  // namespace rfb
