// The message catalogue of this library: keys beginning with "crypto_" and
// their texts in German, English, Spanish, French and Portuguese.
#pragma once

namespace crypto {

// Adds the catalogue to loc::Localize on the first call; later calls only
// count. Every unit that shows or declares a crypto text calls it from a
// static initialiser.
void registerTranslations();

}  // namespace crypto
