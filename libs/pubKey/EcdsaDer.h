// ECDSA signatures in DER (SEQUENCE of the INTEGERs r and s), as signing
// libraries return them, turned into the raw form r || s of the wire.
#pragma once

#include "kqcore/base/plat/MBuf.h"

namespace pubKey {

// Replaces the DER signature by r || s, each left-padded with zeros to the
// longer of the two. Throws plat::Exception "Bad ASN.1", or "unexpected
// ASN.1 data" for a length in a long form other than 0x81 and 0x82.
void ecdsaDerToRaw(plat::MBuf<unsigned char>& sig);

}  // namespace pubKey
