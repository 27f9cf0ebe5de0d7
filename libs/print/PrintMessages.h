// The message catalogue of printing: keys beginning with "print_" and their
// texts in German, English, Spanish, French and Portuguese. The server looks
// up the parameter and permission texts; the rest are the viewers' and the
// options pages' texts.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace print {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* printMessages(int* count);

// Adds the catalogue to loc::Localize on the first call; later calls only
// count. Returns the number of calls so far.
int registerPrintTranslations();

}  // namespace print
