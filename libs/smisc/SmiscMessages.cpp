#include "libs/smisc/SmiscMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace smisc {

namespace {

// Keys in ascending byte order.
constexpr loc::CatalogueText kMessages[] = {
    {"smisc_instancecontrol_existing_found", "Vorhandener Server gefunden; Programm wird beendet.",
     "Existing server found; exiting.", "Se encontró un servidor existente; saliendo.",
     "Serveur existant trouvé ; fermeture.", "Servidor existente encontrado; saindo."},
};

std::atomic<int> calls{0};

}  // namespace

const loc::CatalogueText* smiscMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  return kMessages;
}

int registerTranslations() {
  int n = calls.fetch_add(1) + 1;
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  return n;
}

}  // namespace smisc
