// The message catalogue of the cloud client: keys beginning with "hosted_"
// in German, English, Spanish, French and Portuguese (the display names of
// brokered connections).
#pragma once

namespace loc {
struct CatalogueText;
}

namespace hosted {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* hostedMessages(int* count);

// Adds the catalogue on the first call; later calls only count. Returns the
// number of calls so far. The catalogue's users call it from their static
// initialisers, so the texts exist before any of them runs.
int registerHostedMessages();

}  // namespace hosted
