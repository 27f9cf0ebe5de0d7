#include "kqcore/libs/ssl/BuiltinCacerts.h"

#include "kqcore/base/plat/BuiltinResources.h"

#ifdef KQ_CACERTS_FILE
asm(".pushsection .rodata\n"
    ".globl kqBuiltinCacerts\n"
    ".hidden kqBuiltinCacerts\n"
    ".globl kqBuiltinCacertsEnd\n"
    ".hidden kqBuiltinCacertsEnd\n"
    "kqBuiltinCacerts:\n"
    ".incbin \"" KQ_CACERTS_FILE
    "\"\n"
    "kqBuiltinCacertsEnd:\n"
    ".byte 0\n"
    ".popsection\n");
extern "C" const char kqBuiltinCacerts[];
extern "C" const char kqBuiltinCacertsEnd[];
#endif

namespace ssl {

void registerBuiltinCacerts() {
#ifdef KQ_CACERTS_FILE
  plat::registerBuiltinResource("cacerts.pem", uint32_t(kqBuiltinCacertsEnd - kqBuiltinCacerts),
                                kqBuiltinCacerts);
#endif
}

}  // namespace ssl
