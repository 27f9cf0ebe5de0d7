// The message catalogue of the RADIUS back end: the "intText_radius_" keys
// (parameter descriptions, prompts, the time-out refusal, the "RadiusErr"
// status event and the texts of a RADIUS set-up form) in German, English,
// Spanish, French and Portuguese.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace intText {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* radiusMessages(int* count);

// Adds the catalogue to loc::Localize on the first call; later calls only
// count. Returns the number of calls so far.
int registerRadiusTranslations();

}  // namespace intText
