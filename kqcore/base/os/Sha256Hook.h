// SHA-256 for this library, which sits below the crypto library: crypto
// installs its digest here when it is linked (a static initialiser of its
// random generator's unit), and a program may install one itself. The launch
// pipes digest their secret with it.
#pragma once

namespace os {

// One-shot SHA-256 of `len` bytes into `out` (32 bytes); may throw
// plat::Exception.
using Sha256Fn = void (*)(const void* data, int len, unsigned char out[32]);

// Null removes the hook.
void setSha256Hook(Sha256Fn fn);
Sha256Fn sha256Hook();

// The digest through the hook; without one throws plat::Exception "No
// SHA-256 digest available".
void sha256(const void* data, int len, unsigned char out[32]);

}  // namespace os
