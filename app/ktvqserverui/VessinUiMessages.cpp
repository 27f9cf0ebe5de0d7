/*
 * Keeps the texts in one static table, each entry a key followed by German, English, Spanish,
 * French and Portuguese, and either hands the table out or adds it to loc::Localize.
 * VessinUi::promptMarkup() fills the prompt's %S with escaped, bold markup, so that text is itself
 * Pango markup: a translation must keep the %S and write a literal ampersand or angle bracket
 * escaped.
 */
#include "app/ktvqserverui/VessinUiMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace ui {

namespace {

// Ascending byte order of the keys.
const loc::CatalogueText kMessages[] = {
    {"ui_vessin_code_action", "Einmalcode anfordern...", "Get a one-time code...",
     "Obtener un código de un solo uso...", "Obtenir un code à usage unique...",
     "Obter um código de uso único..."},
    {"ui_vessin_code_failed", "Es konnte kein Code abgerufen werden:", "No code could be obtained:",
     "No se ha podido obtener ningún código:", "Aucun code n'a pu être obtenu :",
     "Não foi possível obter um código:"},
    {"ui_vessin_code_intro", "Geben Sie diesen Code der Person, die sich verbinden soll:",
     "Give this code to the person who is to connect:",
     "Proporcione este código a la persona que se va a conectar:",
     "Donnez ce code à la personne qui doit se connecter :",
     "Forneça este código à pessoa que vai se conectar:"},
    {"ui_vessin_code_title", "Korvane Lumaris - Einmalcode", "Korvane Lumaris - One-time Code",
     "Korvane Lumaris - Código de un solo uso", "Korvane Lumaris - Code à usage unique",
     "Korvane Lumaris - Código de uso único"},
    {"ui_vessin_code_waiting", "Code wird angefordert...", "Asking for a code...",
     "Solicitando un código...", "Demande d'un code...", "Solicitando um código..."},
    {"ui_vessin_query_prompt_fmt",
     "%S möchte sich mit einem Einmalcode mit Ihrem Computer verbinden.",
     "%S wants to connect to your computer with a one-time code.",
     "%S quiere conectarse a su equipo con un código de un solo uso.",
     "%S souhaite se connecter à votre ordinateur avec un code à usage unique.",
     "%S deseja se conectar ao seu computador com um código de uso único."},
    {"ui_vessin_query_title", "Korvane Lumaris - Einmalcode-Verbindung",
     "Korvane Lumaris - One-time Code Connection",
     "Korvane Lumaris - Conexión con código de un solo uso",
     "Korvane Lumaris - Connexion par code à usage unique",
     "Korvane Lumaris - Conexão por código de uso único"},
    {"ui_vessin_query_unknown", "Ein unbekannter Benutzer", "An unknown user",
     "Un usuario desconocido", "Un utilisateur inconnu", "Um usuário desconhecido"},
};

// Atomic, so that two threads registering at once cannot both see zero and add the table twice.
std::atomic<int> calls{0};

}  // namespace

// Writes through count unchecked, so it must not be null. The size follows from the table, so a
// new entry needs no other change here.
const loc::CatalogueText* vessinUiMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  // Static storage: the caller does not free it.
  return kMessages;
}

void registerVessinUiMessages() {
  // fetch_add returns the value before the increment: the first call sees 0 and adds the table,
  // the second sees 1 and leaves it.
  if (calls.fetch_add(1) == 0)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
}

}  // namespace ui
