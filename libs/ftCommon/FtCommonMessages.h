// The catalogue shared by file transfer and file operations: keys beginning
// with "ftCommon_" (audit titles and the ShareFiles descriptions).
#pragma once

namespace loc {
struct CatalogueText;
}

namespace ftCommon {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* ftCommonMessages(int* count);

// Adds the catalogue to loc::Localize on the first call; later calls only
// count. Returns the number of calls so far.
int registerTranslations();

}  // namespace ftCommon
