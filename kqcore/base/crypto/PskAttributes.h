// Pre-shared keys of a connection carried as transport flag texts:
// "myPsk=<hex>", "peerPsk=<hex>" and optionally "peerRsaHash=<hex>".
// The key flags are secrets: show or log a flag set only through
// ioFlagDisplayText.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace crypto {

// Adds the flag texts; the peer RSA hash only when it is not empty.
void makePskAttributes(plat::StringSet& flags, int myLen, const unsigned char* myKey, int peerLen,
                       const unsigned char* peerKey, int rsaHashLen,
                       const unsigned char* peerRsaHash);
// Decodes the attributes; the outputs get the wipe flag. With peerRsaHash
// null a present and valid "peerRsaHash=" is a failure, and with it given
// the hash must be present. Throws "PSK not available for connection".
void readPskAttributes(const plat::StringSet& flags, plat::MBuf<unsigned char>& myKey,
                       plat::MBuf<unsigned char>& peerKey, plat::MBuf<unsigned char>* peerRsaHash);

// True for the flag texts that carry a pre-shared key.
bool isSecretIoFlag(const char* flag);
// The flag as it may be logged or shown: a key value becomes "<hidden>".
plat::String ioFlagDisplayText(const char* flag);

}  // namespace crypto
