// Files compiled into the program (trusted CA certificates, fonts, default
// parameter files...), registered by name before main and found by name,
// usually as the fallback when no file of that name is on disk. The bytes are
// never copied: they are constant data living for the whole process.
//
// The registry takes no lock: it is written only during static
// initialisation and only read afterwards.
//   static const plat::BuiltinResourceRegistrar reg("cacerts.pem", sizeof(kData), kData);
#pragma once

#include <cstdint>

namespace plat {

struct BuiltinResource {
  uint32_t size = 0;
  const void* data = nullptr;
};

// Inserts the entry, or replaces size and pointer of an entry of the same
// name; the name is copied.
void registerBuiltinResource(const char* name, uint32_t size, const void* data);
// The entry of exactly that name (case matters), or {0, null}.
BuiltinResource findBuiltinResource(const char* name);

class BuiltinResourceRegistrar {
 public:
  BuiltinResourceRegistrar(const char* name, uint32_t size, const void* data) {
    registerBuiltinResource(name, size, data);
  }
};

}  // namespace plat

// Compiles the file at `path` (a string literal) into read-only data, at
// file scope: its bytes run from `sym` to `sym##End`, followed by a NUL.
#define KQ_INCBIN(sym, path)                                                                       \
  asm(".pushsection .rodata\n.globl " #sym "\n.hidden " #sym "\n.globl " #sym "End\n.hidden " #sym \
      "End\n" #sym ":\n.incbin \"" path "\"\n" #sym                                                \
      "End:\n.byte 0\n"                                                                            \
      ".popsection\n");                                                                            \
  extern "C" const char sym[];                                                                     \
  extern "C" const char sym##End[]
