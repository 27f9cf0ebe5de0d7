/*
 * Publishes the certificate bundle embedded at build time as "cacerts.pem"; without
 * KQ_CACERTS_FILE defined, the registration does nothing.
 */
#include "kqcore/libs/ssl/BuiltinCacerts.h"

#include "kqcore/base/plat/BuiltinResources.h"

#ifdef KQ_CACERTS_FILE
KQ_INCBIN(kqBuiltinCacerts, KQ_CACERTS_FILE);
#endif

namespace ssl {

void registerBuiltinCacerts() {
#ifdef KQ_CACERTS_FILE
  plat::registerBuiltinResource("cacerts.pem", uint32_t(kqBuiltinCacertsEnd - kqBuiltinCacerts),
                                kqBuiltinCacerts);
#endif
}

}  // namespace ssl
