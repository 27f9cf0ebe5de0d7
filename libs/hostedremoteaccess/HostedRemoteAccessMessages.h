// The message catalogue of the cloud account and cloud features: keys
// beginning with "hostedremoteaccess_" (and two with "hra_cmodulehosted_")
// in German, English, Spanish, French and Portuguese. The server shows some
// of the texts itself; the others are registered for the user-interface and
// viewer programs that share the catalogue.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace hostedremoteaccess {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* hostedRemoteAccessMessages(int* count);

// Adds the catalogue on the first call; later calls only count. Returns the
// number of calls so far. The library's sources call it from their static
// initialisers, so the texts exist before main runs.
int registerHostedRemoteAccessMessages();

}  // namespace hostedremoteaccess
