/*
 * Supplies the texts for this library's login refusals, parameter descriptions and access choices.
 * A constant table pairs each key with five texts in the fixed order German, English, Spanish,
 * French, Portuguese, and one registration hands the whole table to the Localize singleton, which
 * does the lookups. A process-wide flag guards the registration, which is tried both during static
 * initialization and at each lookup, so callers need no set-up call. Adjacent string pieces form
 * one text, so a comma put between two pieces would shift the later languages of that row.
 */
#include "kqcore/libs/sysauth/SysauthMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace sysauth {

namespace {

// Keys in ascending byte order.
constexpr loc::CatalogueText kTexts[] = {
    {"sysauth_auth_account_bad_time", "Anmeldung zu diesem Zeitpunkt nicht zulässig",
     "Logon not allowed at this time", "No se permite iniciar sesión en este momento",
     "Connexion non autorisée à cette heure", "Logon não permitido neste horário"},
    {"sysauth_auth_account_disabled", "Konto deaktiviert", "Account disabled",
     "Cuenta deshabilitada", "Compte désactivé", "Conta desativada"},
    {"sysauth_auth_account_error_general", "Konto für die Anmeldung ungültig",
     "Account not valid for logon", "Cuenta no válida para iniciar sesión",
     "Compte non valide pour la connexion", "Conta inválida para logon"},
    {"sysauth_auth_account_expired", "Konto abgelaufen", "Account expired", "Cuenta caducada",
     "Compte expiré", "Conta expirada"},
    {"sysauth_auth_account_locked", "Konto gesperrt", "Account locked", "Cuenta bloqueada",
     "Compte verrouillé", "Conta bloqueada"},
    {"sysauth_auth_domain_required",
     "Melden Sie sich erneut an, und geben Sie dabei die Domäne im Benutzernamen an",
     "Retry logon ensuring the username includes the domain",
     "Vuelva a iniciar sesión asegurándose de que el nombre de usuario incluye el dominio",
     "Reconnectez-vous en veillant à ce que le nom d'utilisateur comprenne le domaine",
     "Tente novamente o logon, garantindo que o nome de usuário inclua o domínio"},
    {"sysauth_auth_password_change_required", "Das Kennwort muss geändert werden",
     "Password must be changed", "Debe cambiarse la contraseña", "Le mot de passe doit être changé",
     "A senha deve ser alterada"},
    {"sysauth_auth_username_mismatch", "Die angegebenen Benutzernamen stimmten nicht überein",
     "The usernames provided did not match", "Los nombres de usuario proporcionados no coinciden",
     "Les noms d'utilisateur fournis ne correspondent pas",
     "Os nomes de usuário fornecidos não coincidem"},
    {"sysauth_ntlogon_event_log_error",
     "Für die Sitzung konnte kein Protokolleintrag erstellt werden. Einzelheiten finden Sie "
     "im Fehlerprotokoll von Korvane Lumaris.",
     "A log entry could not be recorded for the session. See the Korvane Lumaris error log "
     "for details.",
     "No se pudo registrar una entrada de registro para la sesión. Consulte el registro de "
     "errores de Korvane Lumaris para obtener más detalles.",
     "Impossible d'enregistrer une entrée de journal pour la session. Consultez le journal "
     "des erreurs de Korvane Lumaris pour plus de détails.",
     "Não foi possível registrar uma entrada de log para a sessão. Consulte o log de erros "
     "do Korvane Lumaris para obter detalhes."},
    {"sysauth_param_ntlogon_asinteractive",
     "Verbindungen als interaktive Windows-Anmeldung (LOGON32_LOGON_INTERACTIVE) statt als "
     "Netzwerkanmeldung (LOGON32_LOGON_NETWORK) herstellen.",
     "Establish connections as a Windows interactive logon (LOGON32_LOGON_INTERACTIVE) "
     "rather than a network logon (LOGON32_LOGON_NETWORK).",
     "Establecer las conexiones como inicio de sesión interactivo de Windows "
     "(LOGON32_LOGON_INTERACTIVE) en lugar de inicio de sesión de red "
     "(LOGON32_LOGON_NETWORK).",
     "Établir les connexions comme une ouverture de session Windows interactive "
     "(LOGON32_LOGON_INTERACTIVE) plutôt que réseau (LOGON32_LOGON_NETWORK).",
     "Estabelecer conexões como logon interativo do Windows (LOGON32_LOGON_INTERACTIVE) em "
     "vez de logon de rede (LOGON32_LOGON_NETWORK)."},
    {"sysauth_param_pam_accountcheck",
     "Bei der Systemauthentifizierung über PAM neben den Authentifizierungs- auch die "
     "Kontoregeln anwenden. Geben Sie False(0) an, um nur die Authentifizierungsregeln "
     "anzuwenden.",
     "Apply account as well as authentication rules when using system authentication via "
     "PAM. Specify False(0) to apply just authentication rules.",
     "Aplicar las reglas de cuenta además de las de autenticación al usar la autenticación "
     "del sistema mediante PAM. Especifique False(0) para aplicar solo las reglas de "
     "autenticación.",
     "Appliquer les règles de compte en plus des règles d'authentification lors de "
     "l'authentification système via PAM. Indiquez False(0) pour n'appliquer que les règles "
     "d'authentification.",
     "Aplicar as regras de conta além das regras de autenticação ao usar a autenticação do "
     "sistema via PAM. Especifique False(0) para aplicar apenas as regras de autenticação."},
    {"sysauth_param_pam_applname",
     "Geben Sie ktvqserver.custom an, um eine eigene PAM-Einrichtung für die "
     "Systemauthentifizierung zu verwenden, wie in /etc/pam.d/ktvqserver.custom oder, auf "
     "älteren Systemen, in /etc/pam.conf festgelegt.",
     "Specify ktvqserver.custom to use a custom PAM setup for system authentication, as "
     "defined in /etc/pam.d/ktvqserver.custom or, under older systems, in /etc/pam.conf.",
     "Especifique ktvqserver.custom para usar una configuración PAM personalizada para la "
     "autenticación del sistema, definida en /etc/pam.d/ktvqserver.custom o, en sistemas "
     "antiguos, en /etc/pam.conf.",
     "Indiquez ktvqserver.custom pour utiliser une configuration PAM personnalisée pour "
     "l'authentification système, définie dans /etc/pam.d/ktvqserver.custom ou, sur les "
     "systèmes plus anciens, dans /etc/pam.conf.",
     "Especifique ktvqserver.custom para usar uma configuração PAM personalizada para a "
     "autenticação do sistema, definida em /etc/pam.d/ktvqserver.custom ou, em sistemas mais "
     "antigos, em /etc/pam.conf."},
    {"sysauth_param_session_basicnamesearch",
     "Ersatzverfahren für den Abgleich von Benutzernamen beim Zuweisen von Berechtigungen an "
     "verbindende Benutzer aktivieren. Bei Benutzernamen der Form \"user@domain\" oder "
     "\"DOMAIN\\user\" gilt die Kurzform \"user\" als Übereinstimmung. Dies ist nützlich, "
     "wenn Kerberos mit NIS verwendet wird, sollte aber bei Kerberos mit LDAP nicht nötig "
     "sein.",
     "Enable fallback heuristics for matching usernames when assigning permissions to "
     "connecting users. For usernames of the form \"user@domain\" or \"DOMAIN\\user\", the "
     "short form \"user\" will be considered to match. This is useful if Kerberos is used "
     "with NIS, but should not be needed for Kerberos with LDAP.",
     "Habilitar heurísticas alternativas para comparar nombres de usuario al asignar "
     "permisos a los usuarios que se conectan. Para nombres de la forma \"user@domain\" o "
     "\"DOMAIN\\user\", se considerará que coincide la forma corta \"user\". Es útil si se "
     "usa Kerberos con NIS, pero no debería ser necesario con Kerberos y LDAP.",
     "Activer des heuristiques de secours pour la correspondance des noms d'utilisateur lors "
     "de l'attribution des autorisations. Pour les noms de la forme \"user@domain\" ou "
     "\"DOMAIN\\user\", la forme courte \"user\" sera considérée comme correspondante. Utile "
     "si Kerberos est utilisé avec NIS, mais inutile avec Kerberos et LDAP.",
     "Ativar heurísticas alternativas para corresponder nomes de usuário ao atribuir "
     "permissões aos usuários que se conectam. Para nomes da forma \"user@domain\" ou "
     "\"DOMAIN\\user\", a forma curta \"user\" será considerada correspondente. Útil se o "
     "Kerberos for usado com NIS, mas não deve ser necessário com Kerberos e LDAP."},
    {"sysauth_securityprincipal_all_users", "Alle Benutzer", "All users", "Todos los usuarios",
     "Tous les utilisateurs", "Todos os usuários"},
    {"sysauth_stdprinc_admins", "Administratoren", "Administrators", "Administradores",
     "Administrateurs", "Administradores"},
    {"sysauth_stdprinc_all_users", "Alle Benutzer", "All users", "Todos los usuarios",
     "Tous les utilisateurs", "Todos os usuários"},
    {"sysauth_stdprinc_current_user", "Derzeit angemeldeter Benutzer", "Currently logged-in user",
     "Usuario con la sesión iniciada actualmente", "Utilisateur actuellement connecté",
     "Usuário conectado no momento"},
    {"sysauth_stdprinc_custom", "Benutzerdefiniert", "Custom", "Personalizado", "Personnalisé",
     "Personalizado"},
};

// Stays true once a caller has taken on the registration. The constant initializer matters: the
// flag has its value before any dynamic initialization runs, so registerSysauthMessages can be
// called from the initializer of registeredAtStart or from static objects in other source files,
// whatever order those are initialized in. If the flag got its value later, an early registration
// could be forgotten and the table added twice.
std::atomic<bool> registered{false};

}  // namespace

// Texts looked up before any explicit registration still find the catalogue.
[[maybe_unused]] static const bool registeredAtStart = (registerSysauthMessages(), true);

// Localize receives a pointer to the table together with its length. The table is a constant with
// static storage, so that pointer stays valid until the program ends, and nothing here takes the
// catalogue out again. A table built on the stack or in a temporary container would not meet this
// need.
void registerSysauthMessages() {
  // exchange stores true and returns the old value in one step, so of several callers arriving
  // together exactly one sees false and adds the table. A separate test and store would let two
  // callers both see false. The count is the table's size in bytes divided by that of one row, 18
  // for the present rows, so a new row is counted without a change here.
  if (!registered.exchange(true))
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof kTexts / sizeof kTexts[0]));
}

// Hands on the pointer that translate returns without copying the text, so Localize decides how
// long it stays valid. The key is not checked against the table first. PamConversation, for
// example, passes "sysauth_auth_account_expired" and uses the result as the message of an
// AuthDenied exception.
const char* sysauthText(const char* key) {
  // Needed for calls made during static initialization: the order between source files is not
  // fixed, so an object in another file may ask for a text before registeredAtStart has been
  // initialized. Without this line such a lookup would reach Localize before these keys do. After
  // the first registration it costs one atomic exchange.
  registerSysauthMessages();
  // __LINE__ expands here, so translate is given the position of this statement and not that of
  // the code that wanted the text. A message built from it would point at this wrapper, and the
  // key is what leads back to the caller.
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__);
}

}  // namespace sysauth
