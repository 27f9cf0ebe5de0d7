// The texts of the server spine ("score_" keys, and the close reasons the
// core adds to the server library's).
#include "libs/score/ScoreTranslations.h"
#include "kqcore/base/loc/Localize.h"

namespace score {

namespace {

// Ascending byte order of the keys.
const loc::CatalogueText kTexts[] = {
    {"score_connectioninfo_adminuser", "Administrator", "Administrative user",
     "Usuario administrativo", "Utilisateur administrateur", "Usuário administrativo"},
    {"score_connectioninfo_anonymoususer", "Anonymer Benutzer", "Anonymous user", "Usuario anónimo",
     "Utilisateur anonyme", "Usuário anônimo"},
    {"score_connectioninfo_guestuser", "TVQ-Gastbenutzer", "TVQ guest user",
     "Usuario invitado de TVQ", "Utilisateur invité TVQ", "Usuário convidado do TVQ"},
    {"score_connectioninfo_inputonlyuser", "Benutzer nur mit Eingabe", "Input-only user",
     "Usuario solo de entrada", "Utilisateur en saisie seule", "Usuário somente de entrada"},
    {"score_connectioninfo_standarduser", "Standardbenutzer", "Standard user", "Usuario estándar",
     "Utilisateur standard", "Usuário padrão"},
    {"score_connectioninfo_viewonlyuser", "Benutzer nur mit Anzeige", "View-only user",
     "Usuario solo de visualización", "Utilisateur en lecture seule",
     "Usuário somente de exibição"},
    {"score_mode_service", "Dienstmodus", "Service Mode", "Modo de servicio", "Mode service",
     "Modo de serviço"},
    {"score_mode_user", "Benutzermodus", "User Mode", "Modo de usuario", "Mode utilisateur",
     "Modo de usuário"},
    {"score_mode_virtual", "Virtueller Modus", "Virtual Mode", "Modo virtual", "Mode virtuel",
     "Modo virtual"},
    {"score_param_desktopname",
     "Ein Name für den Desktop, der verbundenen Benutzern angezeigt wird.",
     "A name for the desktop to display to connected users.",
     "Un nombre para el escritorio que se muestra a los usuarios conectados.",
     "Un nom pour le bureau à afficher aux utilisateurs connectés.",
     "Um nome para a área de trabalho a ser exibido aos usuários conectados."},
    {"score_sfeature_need_admin", "Für diesen Vorgang sind Administratorrechte erforderlich.",
     "Administrator privileges are required for this operation.",
     "Se requieren privilegios de administrador para esta operación.",
     "Des privilèges d'administrateur sont requis pour cette opération.",
     "São necessários privilégios de administrador para esta operação."},
    // The core's close reasons beside the server library's "svr_server_exit".
    {"svr_server_stopped", "Korvane Lumaris wurde gestoppt", "Korvane Lumaris stopped",
     "Korvane Lumaris se detuvo", "Korvane Lumaris a été arrêté", "Korvane Lumaris foi parado"},
    {"svr_server_userinitiated_close", "Sitzung vom Benutzer beendet", "Session terminated by user",
     "Sesión finalizada por el usuario", "Session terminée par l'utilisateur",
     "Sessão encerrada pelo usuário"},
};

// Registered while static initialisers run.
[[maybe_unused]] const bool registered = (registerTranslations(), true);

}  // namespace

void registerTranslations() {
  static unsigned counter = 0;
  if (counter++ != 0) return;
  // The spine's command line and usage show plat texts too.
  loc::registerPlatTranslations();
  loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

}  // namespace score
