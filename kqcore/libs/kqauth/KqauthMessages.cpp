/*
 * Holds the translated texts of the kqauth keys and passes them to the process-wide Localize
 * object. A lookup through kqauthText first makes sure of the registration and then asks Localize
 * for the text, so callers need no set-up call of their own, even while static objects are still
 * being built. The call counter is the only state here that changes; the table itself is constant.
 * A new message needs a row with its key in sorted position, followed by its texts in the same
 * language order as the other rows.
 */
#include "kqcore/libs/kqauth/KqauthMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace kqauth {

namespace {

// Keys in ascending byte order.
constexpr loc::CatalogueText kTexts[] = {
    {"kqauth_anonymous_session", "(anonym)", "(anonymous)", "(anónimo)", "(anonyme)", "(anônimo)"},
    {"kqauth_bad_userpasswd",
     "Entweder wurde der Benutzername nicht erkannt, oder das Kennwort war falsch",
     "Either the username was not recognised, or the password was incorrect",
     "No se ha reconocido el nombre de usuario o la contraseña es incorrecta",
     "Le nom d'utilisateur n'a pas été reconnu ou le mot de passe est incorrect",
     "O nome de usuário não foi reconhecido ou a senha está incorreta"},
    {"kqauth_error_access_denied", "Zugriff verweigert", "Access is denied", "Acceso denegado",
     "Accès refusé", "Acesso negado"},
    {"kqauth_error_auth_error",
     "Bei der Authentifizierung ist ein Fehler aufgetreten.  Einzelheiten finden Sie im "
     "Fehlerprotokoll von Korvane Lumaris.",
     "An authentication error occurred.  See the Korvane Lumaris error log for details.",
     "Se ha producido un error de autenticación.  Consulte el registro de errores de Korvane "
     "Lumaris para obtener más detalles.",
     "Une erreur d'authentification s'est produite.  Consultez le journal des erreurs de "
     "Korvane Lumaris pour plus de détails.",
     "Ocorreu um erro de autenticação.  Consulte o log de erros do Korvane Lumaris para obter "
     "detalhes."},
    {"kqauth_error_too_many_failures", "Zu viele Sicherheitsfehler", "Too many security failures",
     "Demasiados errores de seguridad", "Trop d'échecs de sécurité",
     "Excesso de falhas de segurança"},
    {"kqauth_no_auth_methods_initial",
     "Für Korvane Lumaris sind keine Authentifizierungsverfahren konfiguriert.  Überprüfen "
     "Sie die Konfiguration von Korvane Lumaris, und versuchen Sie es erneut.",
     "Korvane Lumaris has no authentication schemes configured.  Please check Korvane "
     "Lumaris configuration and try again.",
     "Korvane Lumaris no tiene ningún esquema de autenticación configurado.  Compruebe la "
     "configuración de Korvane Lumaris e inténtelo de nuevo.",
     "Aucun schéma d'authentification n'est configuré pour Korvane Lumaris.  Vérifiez la "
     "configuration de Korvane Lumaris et réessayez.",
     "O Korvane Lumaris não tem esquemas de autenticação configurados.  Verifique a "
     "configuração do Korvane Lumaris e tente novamente."},
    {"kqauth_no_auth_methods_left",
     "Es sind keine verwendbaren Authentifizierungsverfahren "
     "vorhanden.",
     "There are no usable authentication schemes.",
     "No hay ningún esquema de autenticación utilizable.",
     "Aucun schéma d'authentification utilisable.", "Não há esquemas de autenticação utilizáveis."},
    {"kqauth_nomatchingauthmethods", "Keine übereinstimmenden Authentifizierungsmethoden",
     "No matching authentication methods", "No hay métodos de autenticación coincidentes",
     "Aucune méthode d'authentification correspondante",
     "Nenhum método de autenticação correspondente"},
    {"kqauth_none_unexpected_user", "Unerwarteter Benutzername angegeben",
     "Unexpected username provided", "Se ha proporcionado un nombre de usuario inesperado",
     "Nom d'utilisateur inattendu fourni", "Nome de usuário inesperado fornecido"},
    {"kqauth_permissions_cuttext_desc", "Text in beide Richtungen kopieren und einfügen",
     "Copy and paste text in either direction", "Copiar y pegar texto en ambas direcciones",
     "Copier et coller du texte dans les deux sens", "Copiar e colar texto em qualquer direção"},
    {"kqauth_permissions_desc_custom", "Benutzerdefiniert", "Custom", "Personalizado",
     "Personnalisé", "Personalizado"},
    {"kqauth_permissions_desc_defaults", "Standard", "Standard", "Estándar", "Standard", "Padrão"},
    {"kqauth_permissions_desc_full", "Administrativ", "Administrative", "Administrativo",
     "Administratif", "Administrativo"},
    {"kqauth_permissions_desc_inputonly", "Nur Eingabe", "Input-only", "Solo entrada",
     "Entrée seule", "Somente entrada"},
    {"kqauth_permissions_desc_noaccess", "Kein Zugriff", "No access", "Sin acceso", "Aucun accès",
     "Sem acesso"},
    {"kqauth_permissions_desc_viewonly", "Nur Anzeige", "View-only", "Solo visualización",
     "Affichage seul", "Somente exibição"},
    {"kqauth_permissions_keyevents_desc", "Desktop über die Tastatur steuern",
     "Control desktop using keyboard", "Controlar el escritorio con el teclado",
     "Contrôler le bureau avec le clavier", "Controlar a área de trabalho usando o teclado"},
    {"kqauth_permissions_listen_desc", "Audio vom Desktop hören", "Hear audio from the desktop",
     "Escuchar el audio del escritorio", "Écouter l'audio du bureau",
     "Ouvir o áudio da área de trabalho"},
    {"kqauth_permissions_noquery_desc", "Abfrage zum Annehmen/Ablehnen der Verbindung umgehen",
     "Bypass connection accept/reject prompt",
     "Omitir la solicitud de aceptación/rechazo de la conexión",
     "Ignorer l'invite d'acceptation/de refus de connexion",
     "Ignorar o aviso de aceitação/rejeição da conexão"},
    {"kqauth_permissions_ptrevents_desc", "Desktop über die Maus steuern",
     "Control desktop using mouse", "Controlar el escritorio con el ratón",
     "Contrôler le bureau avec la souris", "Controlar a área de trabalho usando o mouse"},
    {"kqauth_permissions_view_desc", "Desktop anzeigen", "View the desktop", "Ver el escritorio",
     "Afficher le bureau", "Exibir a área de trabalho"},
};

// Initialised at compile time, before the static initialisers of any source file run. Registration
// can be called from such initialisers, whose order across files is not fixed, so the counter must
// already hold its zero by then. With a type that needs a run-time constructor, the counter could
// be set back to zero after an early registration, and the table would be added a second time.
std::atomic<unsigned> calls{0};

}  // namespace

// May be called repeatedly and from several places, since repeated calls do no more than raise the
// counter. The table has static storage, so the pointer passed on stays valid until the process
// ends.
void registerKqauthMessages() {
  // fetch_add returns the value before the addition: the first call gets 0 and adds the table, the
  // second gets 1 and skips it. Reading and raising the counter is one atomic step, so two threads
  // that arrive together cannot both get 0. The row count comes from the array size and follows
  // the table when rows are added or removed.
  if (calls.fetch_add(1) == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof kTexts / sizeof kTexts[0]));
}

// The key goes to Localize as it is, with no check here for null or for a key that is not in the
// table.
const char* kqauthText(const char* key) {
  // Comes before the lookup because this may be the first use of the library's texts, for example
  // when the built-in permission letters are defined during static initialisation.
  registerKqauthMessages();
  // The path and line passed along are those of this call, not of the code that asked for the
  // text, so they are the same for every key.
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__);
}

}  // namespace kqauth
