#include "libs/intText/svr/unix/IntTextUnixMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace intText {

namespace {

// Keys in ascending byte order.
constexpr loc::CatalogueText kTexts[] = {
    {"intText_itvunix_password",
     "Kennwort:", "Password:", "Contraseña:", "Mot de passe :", "Senha:"},
    {"intText_itvunix_username",
     "Benutzername:", "Username:", "Nombre de usuario:", "Nom d'utilisateur :", "Nome de usuário:"},
};

std::atomic<bool> registered{false};

}  // namespace

// Texts looked up before any explicit registration still find the catalogue.
[[maybe_unused]] static const bool registeredAtStart = (registerIntTextUnixMessages(), true);

void registerIntTextUnixMessages() {
  if (!registered.exchange(true))
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof kTexts / sizeof kTexts[0]));
}

const char* intTextUnixText(const char* key) {
  registerIntTextUnixMessages();
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__);
}

}  // namespace intText
