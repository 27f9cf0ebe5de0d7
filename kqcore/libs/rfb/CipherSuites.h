// Cipher suites of protocols 5.0 and 6.0: identifiers and their properties,
// the pre-shared-key entries a client offers, and the negotiation record
// that binds the offer into the handshake digests. Pure functions only.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/kqutil/SecNums.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/rfb/Version.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace rfb {

class SConnection;
class SCipherFactoryMgr;

// Bits 0-2 the record cipher, bit 10 a pre-shared key, bit 11 Curve448.
using CipherSuite = uint32_t;

// What a viewer may make the server allocate in one negotiation message.
constexpr int kMaxOfferedCipherSuites = 64;
constexpr int kMaxPskEntries = 16;
constexpr int kMaxPskDataBytes = 1024;
constexpr int kMaxCipherNegotiationBytes = 16 * 1024;

plat::String cipherSuiteName(CipherSuite id);
plat::String cipherSuiteAlgorithms(CipherSuite id);
// 0 for null or an unknown name; ASCII case is ignored.
CipherSuite cipherSuiteFromName(const char* name);
plat::String recordCipherName(CipherSuite id, int level);
int cipherSuiteGcmKeyBits(CipherSuite id);
int cipherSuiteKeyBits(CipherSuite id);
int cipherSuiteHashBits(CipherSuite id);
inline bool cipherSuiteUsesPsk(CipherSuite id) {
  return (id & 0x400) != 0;
}
inline bool cipherSuiteIsB(CipherSuite id) {
  return (id & 0x800) != 0;
}
inline bool cipherSuiteEncrypts(CipherSuite id) {
  return id != 0x0001 && id != 0x0101;
}
plat::String cipherSuiteSecurityText(CipherSuite id);

class PskEntry {
 public:
  PskEntry();
  PskEntry(const char* identity, const plat::MBuf<unsigned char>& data, kqutil::SecNums suites);
  PskEntry(const PskEntry& other) = default;
  PskEntry(PskEntry&& other) noexcept;
  PskEntry& operator=(const PskEntry& other) = default;
  PskEntry& operator=(PskEntry&& other) noexcept;

  // Refuses (plat::ProtocolError) data above kMaxPskDataBytes and suite
  // lists above kMaxOfferedCipherSuites before allocating them.
  void read(rdr::InStream& is);
  void write(rdr::OutStream& os) const;
  // Bytes of the wire form.
  size_t wireSize() const;
  // Repaired to UTF-8 and cut to 31 bytes on a character boundary.
  void setIdentity(const char* text, int len);

  char identity[32] = {};
  plat::MBuf<unsigned char> data{0, true};
  kqutil::SecNums suites;
};

// At most kMaxPskEntries, else plat::ProtocolError.
std::vector<PskEntry> readPskEntries(rdr::InStream& is);
void writePskEntries(const std::vector<PskEntry>& entries, rdr::OutStream& os);
std::vector<PskEntry> pskEntriesForCipherSuite(const std::vector<PskEntry>& entries,
                                               CipherSuite id);
// A client's offered suite list; more than kMaxOfferedCipherSuites is a
// plat::ProtocolError.
std::vector<CipherSuite> readCipherSuiteList(rdr::InStream& is);

// The body of the client's message 21 (after the type).
struct CipherNegotiation {
  plat::MBuf<unsigned char> clientRandom{0, true};
  std::vector<CipherSuite> suites;
  bool clientOrder = false;
  std::vector<PskEntry> entries;

  // Every count and length is checked before anything of its size is
  // allocated; the whole body may not exceed kMaxCipherNegotiationBytes.
  void read(rdr::InStream& is);
};

plat::MBuf<unsigned char> encodeCipherNegotiation(const Version& client,
                                                  const std::vector<CipherSuite>& clientSuites,
                                                  bool clientOrder,
                                                  const std::vector<PskEntry>& entries,
                                                  const Version& server, CipherSuite chosen);

// The manager's suites for the connection's flags that are available for
// the viewer's entries, in the manager's order.
void serverCipherSuites(SCipherFactoryMgr* mgr, std::vector<CipherSuite>& out,
                        const std::vector<PskEntry>& entries, SConnection* conn);

}  // namespace rfb
