// The message catalogue of file transfer: keys beginning with "ft_" and
// their texts in German, English, Spanish, French and Portuguese. The
// server looks up a few of them; the rest are the file-transfer window's
// and the viewers' texts.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace ftCommon {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* ftMessages(int* count);

// Adds the catalogue to loc::Localize on the first call; later calls only
// count. Returns the number of calls so far.
int registerFtTranslations();

}  // namespace ftCommon
