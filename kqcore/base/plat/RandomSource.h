// Process-wide source of random bytes. The crypto layer routes it to its
// generator at start-up; until then the kernel's getrandom(2) serves.
#pragma once

#include <cstddef>

namespace plat {

using RandomFillFn = void (*)(void* buf, size_t len);

// Installs the filler used by randomFill; null restores the default.
void setRandomSource(RandomFillFn fn);

// Fills `len` bytes at `buf` with random bytes; throws plat::SystemException
// when the default source fails.
void randomFill(void* buf, size_t len);

}  // namespace plat
