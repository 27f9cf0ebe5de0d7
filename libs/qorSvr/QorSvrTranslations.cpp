// The texts of the server program: its usage text and main's parameters.
#include "libs/qorSvr/QorSvrTranslations.h"
#include "kqcore/base/loc/Localize.h"

namespace qorSvr {

namespace {

// Ascending byte order of the keys.
const loc::CatalogueText kTexts[] = {
    {"tvqserver_usage_commands_list",
     "Befehle:", "Commands:", "Comandos:", "Commandes :", "Comandos:"},
    {"tvqserver_usage_modes_list", "Modus:", "Mode:", "Modo:", "Mode :", "Modo:"},
    {"tvqserver_usage_service_mode",
     "COMMAND gilt für Korvane Lumaris im Dienstmodus; Standard ist Korvane Lumaris im "
     "Benutzermodus.",
     "COMMAND applies to Korvane Lumaris in Service Mode; the default is Korvane Lumaris in User "
     "Mode.",
     "COMMAND se aplica a Korvane Lumaris en modo de servicio; el valor predeterminado es "
     "Korvane Lumaris en modo de usuario.",
     "COMMAND s'applique à Korvane Lumaris en mode service ; par défaut, Korvane Lumaris en mode "
     "utilisateur.",
     "COMMAND se aplica ao Korvane Lumaris no modo de serviço; o padrão é o Korvane Lumaris no "
     "modo de usuário."},
    {"tvqserver_usage_virtual_mode", "COMMAND gilt für Korvane Lumaris im virtuellen Modus.",
     "COMMAND applies to Korvane Lumaris in Virtual Mode.",
     "COMMAND se aplica a Korvane Lumaris en modo virtual.",
     "COMMAND s'applique à Korvane Lumaris en mode virtuel.",
     "COMMAND se aplica ao Korvane Lumaris no modo virtual."},
    {"tvqserver_x11_param_displayname",
     "Die X-Anzeige und optional die Bildschirmnummer, die verbundenen Benutzern übertragen "
     "wird, zum Beispiel :1.0, oder leer, um den Wert der Umgebungsvariablen DISPLAY zu "
     "übertragen.",
     "The X display and optionally screen number to remote to connected users, for example "
     ":1.0, or empty to remote the value of the DISPLAY environment variable.",
     "La pantalla X y, opcionalmente, el número de pantalla que se comparte con los usuarios "
     "conectados, por ejemplo :1.0, o vacío para compartir el valor de la variable de entorno "
     "DISPLAY.",
     "L'affichage X et éventuellement le numéro d'écran à partager avec les utilisateurs "
     "connectés, par exemple :1.0, ou vide pour partager la valeur de la variable "
     "d'environnement DISPLAY.",
     "A tela X e, opcionalmente, o número da tela a compartilhar com os usuários conectados, "
     "por exemplo :1.0, ou vazio para compartilhar o valor da variável de ambiente DISPLAY."},
};

// Registered while static initialisers run.
[[maybe_unused]] const bool registered = (registerTranslations(), true);

}  // namespace

// Can be called any number of times: the first call adds the catalogue and later ones only raise
// the counter. That lets the initialiser above and explicit callers both use it without agreeing
// on who comes first. For example, if the initialiser runs first, it sees 0 and registers; a later
// call sees 1 and does nothing.
void registerTranslations() {
  // Starts from a constant, so it already holds 0 when a static initialiser calls in, whichever
  // source file that initialiser belongs to.
  static unsigned counter = 0;
  // The count is worked out from the array itself, 5 entries at present, so a new text needs no
  // number changed here, only its place in the key order. This works because kTexts is a true
  // array; through a pointer the division would give a wrong count. The table has static storage,
  // so its address stays valid after this call returns.
  if (counter++ == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

}  // namespace qorSvr
