// The texts of the one-time-code action and of the prompt for a viewer that
// came with a code.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace ui {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* vessinUiMessages(int* count);
// Adds the catalogue to loc::Localize on the first call; before the
// localisation is initialised.
void registerVessinUiMessages();

}  // namespace ui
