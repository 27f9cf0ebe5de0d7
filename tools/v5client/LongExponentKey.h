// A viewer key for testing a server against a hostile viewer: it passes the
// public-key checks (odd modulus 2^(bits-1) + 1, odd exponent
// 2^(exponentBits-1) + 1 below it) yet makes every encryption under it
// dear. Its private parts only fill the form: it decrypts nothing.
#pragma once

#include <memory>

#include "kqcore/base/crypto/RsaKey.h"

namespace v5client {

std::shared_ptr<crypto::RsaPrivateKey> longExponentKey(int bits, int exponentBits);

}  // namespace v5client
