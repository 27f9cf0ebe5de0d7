// The viewer's own table of the 5.0 cipher suites: what each id means for
// the key exchange and the record protection on this side of the wire.
#pragma once

#include <cstdint>
#include <string>

namespace v5client {

enum class KeyExchange {
  None,      // Null: nothing is keyed
  SignOnly,  // the server signs the negotiation with its RSA key
  Ra4,       // ephemeral ECDH plus RSA-OAEP nonces both ways
};

enum class Records {
  Plain,
  AesGcm,
  // AES-GCM-128 at level 1, HMAC-SHA1 without encryption at level 2.
  AesGcmThenHmacSha1,
};

struct SuiteInfo {
  uint16_t id;
  const char* name;
  KeyExchange exchange;
  Records records;
  bool psk;
  bool x448;
  // HKDF and digest size: 256 or 512.
  int hashBits;
  // Nonce bytes of the RA4 exchange (key strength / 8), 0 without one.
  int nonceBytes;
  // AES-GCM key bytes at level 1 (0 without AES-GCM).
  int gcmKeyBytes;
  // Smallest RSA key either side may use.
  int minRsaBits;
};

// Null for an id or name (any case) the table does not hold.
const SuiteInfo* findSuite(uint16_t id);
const SuiteInfo* findSuite(const std::string& name);
// The name, or "0x%04x".
std::string suiteName(uint16_t id);

}  // namespace v5client
