/*
 * Keeps the single sign-on texts and hands them out by key through the process-wide loc::Localize
 * instance. ssoText first calls registerSsoMessages and then asks Localize for the translation, so
 * code that wants a text needs no set-up call of its own. The atomic counter, the only state here
 * that changes, decides which call passes the table on. Each row is filled by position: the key,
 * then German, English, Spanish, French and Portuguese.
 */
#include "libs/sso/SsoMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Assert.h"

namespace sso {

namespace {

// Counts the registerSsoMessages calls, those made through ssoText included. It is atomic so that
// threads may ask for texts at the same time, and it starts at 0 because the call that finds 0
// adds the catalogue.
std::atomic<int> calls{0};

// Ascending byte order of the keys.
const loc::CatalogueText kMessages[] = {
    {"sso_c_param_singlesignon",
     "Ohne Eingabe eines Kennworts authentifizieren, wenn das entfernte Gerät diese Funktion "
     "unterstützt und die nötige Netzwerkinfrastruktur vorhanden ist (beispielsweise wenn beide "
     "Geräte derselben Windows-Domäne angehören).",
     "Authenticate without entering a password, if the remote device supports this feature and "
     "all the necessary network infrastructure is in place (for example both devices are part "
     "of the same Windows domain).",
     "Autenticar sin introducir una contraseña, si el dispositivo remoto admite esta función y "
     "existe toda la infraestructura de red necesaria (por ejemplo, ambos dispositivos forman "
     "parte del mismo dominio de Windows).",
     "S'authentifier sans saisir de mot de passe, si l'appareil distant prend en charge cette "
     "fonction et si toute l'infrastructure réseau nécessaire est en place (par exemple, les "
     "deux appareils font partie du même domaine Windows).",
     "Autenticar sem digitar uma senha, se o dispositivo remoto oferecer suporte a este recurso "
     "e toda a infraestrutura de rede necessária estiver disponível (por exemplo, ambos os "
     "dispositivos fazem parte do mesmo domínio do Windows)."},
    {"sso_event_err_notconfigured_desc",
     "Korvane Lumaris ist für die Single-Sign-On-Authentifizierung eingerichtet, aber es wurde "
     "keine geeignete GSSAPI-kompatible Bibliothek angegeben.",
     "Korvane Lumaris is set to use the single sign-on authentication scheme, but a suitable "
     "GSSAPI-compatible library has not been referenced.",
     "Korvane Lumaris está configurado para usar el esquema de autenticación de inicio de "
     "sesión único, pero no se ha indicado una biblioteca compatible con GSSAPI adecuada.",
     "Korvane Lumaris est configuré pour utiliser l'authentification unique, mais aucune "
     "bibliothèque compatible GSSAPI appropriée n'a été référencée.",
     "O Korvane Lumaris está configurado para usar o esquema de autenticação de logon único, "
     "mas nenhuma biblioteca compatível com GSSAPI adequada foi referenciada."},
    {"sso_event_err_notconfigured_sol",
     "Auf unserer Website erfahren Sie, wie Sie eine GSSAPI-kompatible Bibliothek angeben und "
     "welche weiteren Schritte für die Single-Sign-On-Authentifizierung nötig sein können.",
     "Please visit our web site to find out how to reference a GSSAPI-compatible library, and "
     "other operations you may need to perform to set up single sign-on authentication "
     "correctly.",
     "Visite nuestro sitio web para saber cómo indicar una biblioteca compatible con GSSAPI y "
     "qué otras operaciones puede necesitar para configurar correctamente la autenticación de "
     "inicio de sesión único.",
     "Consultez notre site web pour savoir comment référencer une bibliothèque compatible GSSAPI "
     "et quelles autres opérations peuvent être nécessaires pour configurer correctement "
     "l'authentification unique.",
     "Visite nosso site para saber como referenciar uma biblioteca compatível com GSSAPI e "
     "outras operações que podem ser necessárias para configurar corretamente a autenticação "
     "de logon único."},
    {"sso_event_err_notconfigured_title", "Single Sign-On ist nicht richtig eingerichtet",
     "Single-sign-on is not set up correctly",
     "El inicio de sesión único no está configurado correctamente",
     "L'authentification unique n'est pas configurée correctement",
     "O logon único não está configurado corretamente"},
    {"sso_param_kerberosserviceprincipalname",
     "Der Dienstprinzipalname 'host', wie er für den Computer beim Domänencontroller "
     "registriert ist, für die Single-Sign-On-Authentifizierung.",
     "The 'host' service principal name as it is registered for the computer with the domain "
     "controller, for use in single sign-on authentication.",
     "El nombre principal de servicio 'host' tal como está registrado para el equipo en el "
     "controlador de dominio, para la autenticación de inicio de sesión único.",
     "Le nom principal de service 'host' tel qu'il est enregistré pour l'ordinateur auprès du "
     "contrôleur de domaine, pour l'authentification unique.",
     "O nome principal de serviço 'host' conforme registrado para o computador no controlador "
     "de domínio, para uso na autenticação de logon único."},
    {"sso_suimodulesinglesignon_optsec",
     "Registrierte Benutzer werden von sicheren Netzwerkdiensten (Kerberos) transparent "
     "authentifiziert, ohne ein Kennwort eingeben zu müssen. Schlägt SSO aus irgendeinem Grund "
     "fehl, geben die Benutzer stattdessen ihre Systemanmeldedaten ein.\n\nDieser Computer muss "
     "einer Domäne angehören.",
     "Registered users are transparently authenticated by secure network services (Kerberos), "
     "without having to enter a password. If SSO fails for any reason, users fall back to "
     "entering their system credentials.\n\nThis computer must be joined to a domain.",
     "Los usuarios registrados se autentican de forma transparente mediante servicios de red "
     "seguros (Kerberos), sin tener que introducir una contraseña. Si el SSO falla por "
     "cualquier motivo, los usuarios introducen sus credenciales del sistema.\n\nEste equipo "
     "debe estar unido a un dominio.",
     "Les utilisateurs enregistrés sont authentifiés de manière transparente par des services "
     "réseau sécurisés (Kerberos), sans avoir à saisir de mot de passe. Si le SSO échoue pour "
     "une raison quelconque, les utilisateurs saisissent leurs identifiants système.\n\nCet "
     "ordinateur doit être joint à un domaine.",
     "Usuários registrados são autenticados de forma transparente por serviços de rede seguros "
     "(Kerberos), sem precisar digitar uma senha. Se o SSO falhar por qualquer motivo, os "
     "usuários digitam suas credenciais do sistema.\n\nEste computador deve ingressar em um "
     "domínio."},
    {"sso_suimodulesinglesignon_symlink",
     "Sie müssen außerdem einen symbolischen Link von %S auf Ihre GSSAPI-kompatible Bibliothek "
     "anlegen.",
     "You must also create a symlink from %S to your GSSAPI-compatible library.",
     "También debe crear un enlace simbólico de %S a su biblioteca compatible con GSSAPI.",
     "Vous devez également créer un lien symbolique de %S vers votre bibliothèque compatible "
     "GSSAPI.",
     "Você também deve criar um link simbólico de %S para sua biblioteca compatível com GSSAPI."},
    {"sspi_acceptor_param_acctcheck",
     "Kontoprüfungen bei Windows-SSO durchführen (True | NoDomain | False).",
     "Perform account checks when using Windows SSO (True | NoDomain | False).",
     "Realizar comprobaciones de cuenta al usar SSO de Windows (True | NoDomain | False).",
     "Effectuer des vérifications de compte avec le SSO Windows (True | NoDomain | False).",
     "Realizar verificações de conta ao usar o SSO do Windows (True | NoDomain | False)."},
};

}  // namespace

// The result is the call's own number, not a success flag. After one direct call and two ssoText
// calls the next direct call returns 4, because ssoText comes through here as well.
int registerSsoMessages() {
  // fetch_add gives the value from before the addition, hence the + 1: the first call reads 0 and
  // gets 1, the third reads 2 and gets 3. Reading and raising are one atomic step, so of two
  // threads arriving together only one sees 1; a separate load and store could give it to both and
  // add the table twice.
  int n = calls.fetch_add(1) + 1;
  // The row count is worked out from the array, all its bytes divided by those of one row, 8 at
  // present, so a new row needs no number changed here. It does need its place in the key order
  // and its five texts in the column order of the other rows.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  return n;
}

// Returns the text as translate gives it, with nothing filled in. This matters for
// sso_suimodulesinglesignon_symlink, whose texts hold a %S: no value for it can be passed here, so
// inserting one is left to the caller.
const char* ssoText(const char* key) {
  // Has to come before the lookup, as these keys are unknown to Localize until the catalogue is
  // added. The count is of no use here.
  registerSsoMessages();
  // The path and line passed along are those of this call, not of ssoText's caller, so they are
  // the same for each key.
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__);
}

}  // namespace sso
