// PKCS#1 v1.5 decryption of a message whose length both sides know (a key
// exchange nonce), with implicit rejection: a bad padding, a message of
// another length or a ciphertext the key cannot take all give random bytes,
// and the padding and length checks take the same time whatever they find,
// so that a peer learns nothing from the answer or its timing.
#pragma once

#include "kqcore/base/plat/MBuf.h"

namespace crypto {

class RsaPrivateKey;

// `cipherLen` must be the modulus byte count (else MbedTlsException "RSA
// decrypt/check error: bad length %d (should be %d)"), and `msgLen` at least
// 1 and at most the modulus byte count less 11. `out` gets msgLen bytes,
// flagged for wiping.
void decryptFixedLengthPkcs1(const RsaPrivateKey& key, int cipherLen, const unsigned char* cipher,
                             int msgLen, plat::MBuf<unsigned char>& out);

}  // namespace crypto
