// Seed bytes from the kernel for the process random generator.
#pragma once

namespace os {

// Fills `len` bytes with kernel random bytes: getrandom(2), else
// "/dev/urandom", else "/dev/random". Throws when no source can be read.
void getEntropy(void* buf, int len);

}  // namespace os
