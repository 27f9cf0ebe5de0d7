// The message catalogue of the server library: keys beginning with "svr_"
// and their texts in German, English, Spanish, French and Portuguese.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace svr {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* svrMessages(int* count);

// The text of a key in the calling thread's language; the key itself when
// there is none.
const char* svrMessageText(const char* key);

// Adds the catalogue to loc::Localize on the first call; later calls only
// count. Returns the number of calls so far. Every unit that shows or
// declares an svr text calls it from a static initialiser.
int registerTranslations();

}  // namespace svr
