// The message catalogue of the server features: keys beginning with
// "smisc_" and their texts in German, English, Spanish, French and
// Portuguese.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace smisc {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* smiscMessages(int* count);

// Adds the catalogue to loc::Localize on the first call; later calls only
// count. Returns the number of calls so far.
int registerTranslations();

}  // namespace smisc
