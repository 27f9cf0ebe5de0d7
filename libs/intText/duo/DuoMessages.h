// The message catalogue of the second-factor verifier: keys beginning with
// "intText_duo_" in German, English, Spanish, French and Portuguese.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace intText {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* duoMessages(int* count);

// Adds the catalogue to loc::Localize on the first call; later calls only
// count. Returns the number of calls so far.
int registerDuoMessages();

}  // namespace intText
