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
    // The features whose helper program may be missing.
    {"score_feature_annotation", "Anmerkungen", "Annotation", "Anotaciones", "Annotations",
     "Anotações"},
    {"score_feature_fileops", "Dateivorgänge", "File operations", "Operaciones de archivo",
     "Opérations sur les fichiers", "Operações de arquivo"},
    {"score_feature_ui", "Statusfenster und Benachrichtigungen", "Status window and notifications",
     "Ventana de estado y notificaciones", "Fenêtre d'état et notifications",
     "Janela de status e notificações"},
    {"score_helper_missing_desc",
     "Das Programm %1$S fehlt neben dem Server oder lässt sich nicht starten. %2$S ist "
     "ausgeschaltet; alles andere arbeitet weiter.",
     "The program %1$S is missing beside the server or cannot be started. %2$S is off; "
     "everything else goes on working.",
     "Falta el programa %1$S junto al servidor o no se puede iniciar. %2$S está desactivado; "
     "todo lo demás sigue funcionando.",
     "Le programme %1$S est absent à côté du serveur ou ne peut pas démarrer. %2$S est "
     "désactivé ; tout le reste continue de fonctionner.",
     "O programa %1$S está ausente ao lado do servidor ou não pode ser iniciado. %2$S está "
     "desativado; todo o resto continua funcionando."},
    {"score_helper_missing_sol",
     "Installieren Sie den Server neu, damit %S wieder neben ihm liegt.",
     "Reinstall the server so that %S lies beside it again.",
     "Reinstale el servidor para que %S vuelva a estar junto a él.",
     "Réinstallez le serveur pour que %S se trouve de nouveau à côté de lui.",
     "Reinstale o servidor para que %S volte a ficar ao lado dele."},
    {"score_helper_missing_title", "%S ist ausgeschaltet", "%S is off", "%S está desactivado",
     "%S est désactivé", "%S está desativado"},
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

// Makes the texts known to the process-wide Localize object, whichever caller comes first: the
// static initialiser above, or the constructors of MissingHelper and SFeatureManager. The explicit
// calls matter because the order of static initialisation between source files is not fixed, so a
// constructor that runs early cannot count on `registered` having been set. In a static library
// they also make the linker take in this object file, which it may leave out when nothing refers
// to it. Code that looks up a "score_" key on another path should call this first too.
void registerTranslations() {
  // A function-local static with a constant initial value is zero before any static initialiser
  // runs, so calls made that early are counted correctly as well.
  static unsigned counter = 0;
  // The old value is tested: the first call sees 0 and goes on, the second sees 1 and returns. The
  // count rises before the work starts, so a call that came back here from inside the registration
  // would return at once instead of adding the catalogue twice. For the same reason a registration
  // that ended in an exception would not be repeated by a later call.
  if (counter++ != 0) return;
  // The spine's command line and usage show plat texts too.
  loc::registerPlatTranslations();
  // The row count comes from the array itself: the 19 rows above give 19, and a new row is
  // included without a change here. This holds only while kTexts is a true array, since sizeof on
  // a pointer would give the pointer's size. The array has static storage, so its address stays
  // valid after this function returns. A new row must go in at its sorted place, not at the end: a
  // key "score_mode_admin", for example, belongs just before "score_mode_service".
  loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

}  // namespace score
