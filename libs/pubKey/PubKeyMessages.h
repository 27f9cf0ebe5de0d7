// The message catalogue of public-key and certificate logons: keys beginning
// with "pubKey_" in German, English, Spanish, French and Portuguese.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace pubKey {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* pubKeyMessages(int* count);

// Adds the catalogue on the first call; later calls only count. Returns the
// number of calls so far.
int registerPubKeyMessages();

// The translation of a key of this catalogue.
const char* pubKeyText(const char* key);

}  // namespace pubKey
