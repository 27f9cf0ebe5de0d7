/*
 * Holds the public-key feature's texts in five languages and hands them to the localiser once per
 * process. The table is constant; the only state that changes is a counter of registration calls,
 * which decides who adds the catalogue. Static initialisers in LdapSettings.cpp and LdapUri.cpp
 * register early, because the settings they create refer to keys of this table. Text lookups
 * register too, so a caller needs no set-up call of its own. In each row the key comes first,
 * followed by German, English, Spanish, French and Portuguese in that order.
 */
#include "libs/pubKey/PubKeyMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace pubKey {

namespace {

// Counts calls to registerPubKeyMessages, not messages or catalogues, and goes up on each text
// lookup as well. It must start from a constant: std::atomic's constructor is constexpr, so the
// zero is in place before any dynamic initialiser runs. That lets initialisers in other source
// files register before this file has had its turn. If the start value came from a function call
// instead, it could be written after such an early registration and wipe out the count, and the
// catalogue would then be added a second time.
std::atomic<int> calls{0};

// Ascending byte order of the keys.
const loc::CatalogueText kMessages[] = {
    {"pubKey_auth_cert_revoked",
     "Die Authentifizierung wird verweigert, da das Zertifikat widerrufen wurde",
     "Authentication is denied because the certificate has been revoked",
     "Se deniega la autenticación porque el certificado ha sido revocado",
     "L'authentification est refusée car le certificat a été révoqué",
     "A autenticação foi negada porque o certificado foi revogado"},
    {"pubKey_event_err_notconfigured_desc",
     "Korvane Lumaris ist für die Zertifikat-/Smartcard-Authentifizierung über einen "
     "LDAP-Zertifikatspeicher eingerichtet, aber es wurde keine geeignete libldap-kompatible "
     "Bibliothek angegeben.",
     "Korvane Lumaris is set to use certificate/smartcard authentication using an LDAP "
     "certificate store, but a suitable libldap-compatible library has not been referenced.",
     "Korvane Lumaris está configurado para usar la autenticación por certificado/tarjeta "
     "inteligente con un almacén de certificados LDAP, pero no se ha indicado una biblioteca "
     "compatible con libldap adecuada.",
     "Korvane Lumaris est configuré pour utiliser l'authentification par certificat/carte à "
     "puce avec un magasin de certificats LDAP, mais aucune bibliothèque compatible libldap "
     "appropriée n'a été référencée.",
     "O Korvane Lumaris está configurado para usar autenticação por certificado/smartcard com "
     "um repositório de certificados LDAP, mas nenhuma biblioteca compatível com libldap "
     "adequada foi referenciada."},
    {"pubKey_event_err_notconfigured_sol",
     "Besuchen Sie unsere Website, um zu erfahren, wie Sie eine lidblap-kompatible Bibliothek "
     "angeben und welche weiteren Schritte für die LDAP-basierte Zertifikat-Authentifizierung "
     "nötig sein können.",
     "Please visit our web site to find out how to reference a lidblap-compatible library, and "
     "other operations you may need to perform to set up LDAP-based certificate authentication "
     "correctly.",
     "Visite nuestro sitio web para saber cómo indicar una biblioteca compatible con lidblap y "
     "qué otras operaciones puede necesitar para configurar correctamente la autenticación por "
     "certificado basada en LDAP.",
     "Consultez notre site web pour savoir comment référencer une bibliothèque compatible "
     "lidblap et quelles autres opérations effectuer pour configurer correctement "
     "l'authentification par certificat basée sur LDAP.",
     "Visite o nosso site para saber como referenciar uma biblioteca compatível com lidblap e "
     "que outras operações podem ser necessárias para configurar corretamente a autenticação "
     "por certificado baseada em LDAP."},
    {"pubKey_event_err_notconfigured_title",
     "Die Zertifikat-Authentifizierung ist nicht richtig eingerichtet",
     "Certificate authentication is not set up correctly",
     "La autenticación por certificado no está configurada correctamente",
     "L'authentification par certificat n'est pas configurée correctement",
     "A autenticação por certificado não está configurada corretamente"},
    {"pubKey_optsec",
     "Registrierte Benutzer werden transparent über ein eigenes Zertifikat authentifiziert, "
     "entweder auf einer Smartcard oder in einem Speicher auf dem verbindenden Gerät.",
     "Registered users are transparently authenticated by a certificate they own, either on a "
     "smartcard or in a store on the connecting device.",
     "Los usuarios registrados se autentican de forma transparente mediante un certificado "
     "propio, en una tarjeta inteligente o en un almacén del dispositivo que se conecta.",
     "Les utilisateurs enregistrés sont authentifiés de façon transparente par un certificat "
     "qui leur appartient, sur une carte à puce ou dans un magasin de l'appareil qui se "
     "connecte.",
     "Os usuários registrados são autenticados de forma transparente por um certificado "
     "próprio, num smartcard ou num repositório do dispositivo que se conecta."},
    {"pubKey_optsec_domain",
     "Dieser Computer muss Mitglied einer Domäne sein. Das Zertifikat sollte einen "
     "Benutzernamen enthalten, der einem Benutzer im Active Directory entspricht.",
     "This computer must be joined to a domain. The certificate should contain a user name, "
     "which must match a user in Active Directory.",
     "Este equipo debe estar unido a un dominio. El certificado debe contener un nombre de "
     "usuario que coincida con un usuario de Active Directory.",
     "Cet ordinateur doit être joint à un domaine. Le certificat doit contenir un nom "
     "d'utilisateur correspondant à un utilisateur d'Active Directory.",
     "Este computador deve estar associado a um domínio. O certificado deve conter um nome de "
     "usuário que corresponda a um usuário do Active Directory."},
    {"pubKey_optsec_symlink",
     "Sie müssen außerdem einen symbolischen Link von %S auf Ihre libldap-kompatible "
     "Bibliothek anlegen.",
     "You must also create a symlink from %S to your libldap-compatible library.",
     "También debe crear un enlace simbólico de %S a su biblioteca compatible con libldap.",
     "Vous devez aussi créer un lien symbolique de %S vers votre bibliothèque compatible "
     "libldap.",
     "Você também deve criar um link simbólico de %S para a sua biblioteca compatível com "
     "libldap."},
    {"pubKey_param_kerberosuserprincipalname",
     "Der Client-Principal-Name für die Authentifizierung bei Netzwerkdiensten wie LDAP.",
     "The client principal name for use when authenticating to network services such as LDAP.",
     "El nombre principal de cliente para autenticarse ante servicios de red como LDAP.",
     "Le nom principal client à utiliser pour s'authentifier auprès de services réseau tels "
     "que LDAP.",
     "O nome principal de cliente usado na autenticação em serviços de rede como o LDAP."},
    {"pubKey_param_keyfiles_unix",
     "Benutzern erlauben, ihre öffentlichen Schlüssel selbst in ihrer Datei "
     "$HOME/.tvq/authorizedKeys einzutragen",
     "Allow users to self-enroll their public keys in their $HOME/.tvq/authorizedKeys file",
     "Permitir que los usuarios registren ellos mismos sus claves públicas en su archivo "
     "$HOME/.tvq/authorizedKeys",
     "Autoriser les utilisateurs à inscrire eux-mêmes leurs clés publiques dans leur fichier "
     "$HOME/.tvq/authorizedKeys",
     "Permitir que os usuários registrem as suas próprias chaves públicas no seu arquivo "
     "$HOME/.tvq/authorizedKeys"},
    {"pubKey_param_keyfiles_win",
     "Benutzern erlauben, ihre öffentlichen Schlüssel selbst in ihrer Datei "
     "\"%%USERPROFILE%%\\AppData\\Local\\Korvane\\authorizedKeys\" einzutragen",
     "Allow users to self-enroll their public keys in their "
     "\"%%USERPROFILE%%\\AppData\\Local\\Korvane\\authorizedKeys\" file",
     "Permitir que los usuarios registren ellos mismos sus claves públicas en su archivo "
     "\"%%USERPROFILE%%\\AppData\\Local\\Korvane\\authorizedKeys\"",
     "Autoriser les utilisateurs à inscrire eux-mêmes leurs clés publiques dans leur fichier "
     "\"%%USERPROFILE%%\\AppData\\Local\\Korvane\\authorizedKeys\"",
     "Permitir que os usuários registrem as suas próprias chaves públicas no seu arquivo "
     "\"%%USERPROFILE%%\\AppData\\Local\\Korvane\\authorizedKeys\""},
    {"pubKey_param_keymacpairing",
     "Benutzern erlauben, ihre öffentlichen Schlüssel selbst über die Token-Kopplung von macOS "
     "einzutragen",
     "Allow users to self-enroll their public keys via macOS token pairing",
     "Permitir que los usuarios registren ellos mismos sus claves públicas mediante el "
     "emparejamiento de tokens de macOS",
     "Autoriser les utilisateurs à inscrire eux-mêmes leurs clés publiques via le jumelage de "
     "jetons macOS",
     "Permitir que os usuários registrem as suas próprias chaves públicas através do "
     "emparelhamento de tokens do macOS"},
    {"pubKey_param_ldapcrllimit", "Die maximale Größe heruntergeladener CRLs in Byte.",
     "The maximum size in bytes for downloaded CRLs.",
     "El tamaño máximo en bytes de las CRL descargadas.",
     "La taille maximale en octets des CRL téléchargées.",
     "O tamanho máximo em bytes das CRLs transferidas."},
    {"pubKey_param_ldaphost",
     "URL des LDAP-Servers zur Authentifizierung öffentlicher Benutzerschlüssel in der Form "
     "\"ldap[s]://[credentials@][host]/[search-base]\".  Bleibt Host oder Basis leer, wird die "
     "Systemvorgabe verwendet.  \"GSSAPI@\" steht für Kerberos-Authentifizierung, "
     "\"binddn:password@\" für eine einfache Bindung, keine Anmeldedaten für anonymen Zugriff.",
     "URL of the LDAP server used for authenticating user public keys, of the form "
     "\"ldap[s]://[credentials@][host]/[search-base]\".  If the host or base is left empty, the "
     "system default will be used.  Specify \"GSSAPI@\" for Kerberos authentication, "
     "\"binddn:password@\" for a simple bind, or no credentials for anonymous access.",
     "URL del servidor LDAP usado para autenticar las claves públicas de los usuarios, con la "
     "forma \"ldap[s]://[credentials@][host]/[search-base]\".  Si el host o la base quedan "
     "vacíos, se usa el valor del sistema.  Indique \"GSSAPI@\" para la autenticación Kerberos, "
     "\"binddn:password@\" para un enlace simple o ninguna credencial para el acceso anónimo.",
     "URL du serveur LDAP servant à authentifier les clés publiques des utilisateurs, de la "
     "forme \"ldap[s]://[credentials@][host]/[search-base]\".  Si l'hôte ou la base est vide, "
     "la valeur du système est utilisée.  Indiquez \"GSSAPI@\" pour l'authentification "
     "Kerberos, \"binddn:password@\" pour une liaison simple, ou aucun identifiant pour un accès "
     "anonyme.",
     "URL do servidor LDAP usado para autenticar as chaves públicas dos usuários, na forma "
     "\"ldap[s]://[credentials@][host]/[search-base]\".  Se o host ou a base ficarem vazios, é "
     "usado o padrão do sistema.  Indique \"GSSAPI@\" para autenticação Kerberos, "
     "\"binddn:password@\" para uma associação simples ou nenhuma credencial para acesso "
     "anônimo."},
    {"pubKey_param_ldapintermediate",
     "Optionale URL mit Zwischenzertifikaten für öffentliche Benutzerschlüssel.  \"file://\" "
     "und \"ldap://\" werden unterstützt, oder \"enterprise://\" (Windows).",
     "Optional URL containing intermediate certificates for user public keys.  \"file://\" and "
     "\"ldap://\" are supported, or \"enterprise://\" (Windows).",
     "URL opcional con certificados intermedios para las claves públicas de los usuarios.  Se "
     "admiten \"file://\" y \"ldap://\", o \"enterprise://\" (Windows).",
     "URL facultative contenant les certificats intermédiaires des clés publiques des "
     "utilisateurs.  \"file://\" et \"ldap://\" sont pris en charge, ou \"enterprise://\" "
     "(Windows).",
     "URL opcional com certificados intermediários para as chaves públicas dos usuários.  "
     "\"file://\" e \"ldap://\" são suportados, ou \"enterprise://\" (Windows)."},
    {"pubKey_param_ldapnamemapping",
     "Wählen Sie 'ActiveDirectory', um Namen über die Attribute "
     "userPrincipalName/sAMAccountName zuzuordnen, oder 'RFC2307' für die POSIX-Attribute "
     "uid/uidNumber (die auch im Active Directory aktiviert sein können)",
     "Choose 'ActiveDirectory' to perform LDAP name mapping using "
     "userPrincipalName/sAMAccountName attributes, or 'RFC2307' to use POSIX uid/uidNumber "
     "attributes (which may also be enabled in Active Directory)",
     "Elija 'ActiveDirectory' para asignar nombres LDAP con los atributos "
     "userPrincipalName/sAMAccountName, o 'RFC2307' para usar los atributos POSIX "
     "uid/uidNumber (que también pueden estar habilitados en Active Directory)",
     "Choisissez 'ActiveDirectory' pour associer les noms LDAP avec les attributs "
     "userPrincipalName/sAMAccountName, ou 'RFC2307' pour utiliser les attributs POSIX "
     "uid/uidNumber (qui peuvent aussi être activés dans Active Directory)",
     "Escolha 'ActiveDirectory' para mapear nomes LDAP com os atributos "
     "userPrincipalName/sAMAccountName, ou 'RFC2307' para usar os atributos POSIX "
     "uid/uidNumber (que também podem estar ativados no Active Directory)"},
    {"pubKey_param_ldaprevocation",
     "Wählen Sie 'Enforce', um den Widerruf von Benutzerzertifikaten aus LDAP streng zu prüfen "
     "(oder 'EnforceOcsp', um keinen Rückgriff auf CRLs zuzulassen, wenn OCSP fehlschlägt), "
     "'CheckIfAvailable', um das Zertifikat zuzulassen, wenn das Laden der CRL/OCSP-Antwort "
     "fehlschlägt, oder 'Ignore', um die Widerrufsprüfung zu überspringen.",
     "Choose 'Enforce' to strictly check revocation for user certificates fetched from LDAP "
     "(or 'EnforceOcsp' to disallow fallback to CRLs if OCSP fetching fails), "
     "'CheckIfAvailable' to allow the certificate if downloading the CRL/OCSP response fails, "
     "or 'Ignore' to bypass revocation checking.",
     "Elija 'Enforce' para comprobar estrictamente la revocación de los certificados de "
     "usuario obtenidos de LDAP (o 'EnforceOcsp' para no recurrir a las CRL si falla OCSP), "
     "'CheckIfAvailable' para aceptar el certificado si falla la descarga de la respuesta "
     "CRL/OCSP, o 'Ignore' para omitir la comprobación de revocación.",
     "Choisissez 'Enforce' pour vérifier strictement la révocation des certificats "
     "utilisateur obtenus par LDAP (ou 'EnforceOcsp' pour interdire le repli sur les CRL si "
     "OCSP échoue), 'CheckIfAvailable' pour accepter le certificat si le téléchargement de la "
     "réponse CRL/OCSP échoue, ou 'Ignore' pour ignorer la vérification de révocation.",
     "Escolha 'Enforce' para verificar estritamente a revogação dos certificados de usuário "
     "obtidos do LDAP (ou 'EnforceOcsp' para não recorrer às CRLs se o OCSP falhar), "
     "'CheckIfAvailable' para aceitar o certificado se a transferência da resposta CRL/OCSP "
     "falhar, ou 'Ignore' para ignorar a verificação de revogação."},
    {"pubKey_param_ldapsecurity",
     "Wählen Sie die LDAP-Sicherheit ohne LDAPS: Signaturen mit Kerberos und StartTLS bei "
     "einfacher Bindung (Auto), immer StartTLS (StartTLS) oder keine Verschlüsselung (None)",
     "Choose LDAP security when not using LDAPS: use signatures with Kerberos and StartTLS "
     "with simple binding (Auto), use StartTLS always (StartTLS), or no encryption (None)",
     "Elija la seguridad LDAP cuando no se usa LDAPS: firmas con Kerberos y StartTLS con "
     "enlace simple (Auto), StartTLS siempre (StartTLS) o sin cifrado (None)",
     "Choisissez la sécurité LDAP hors LDAPS : signatures avec Kerberos et StartTLS avec une "
     "liaison simple (Auto), StartTLS toujours (StartTLS), ou aucun chiffrement (None)",
     "Escolha a segurança LDAP quando não usar LDAPS: assinaturas com Kerberos e StartTLS com "
     "associação simples (Auto), StartTLS sempre (StartTLS) ou sem criptografia (None)"},
    {"pubKey_param_ldaptrust",
     "URL mit den vertrauenswürdigen Stammzertifikaten zur Authentifizierung öffentlicher "
     "Benutzerschlüssel.  \"file://\" und \"ldap://\" werden unterstützt, oder "
     "\"enterprise://\" (Windows).",
     "URL containing the trusted root certificates for authenticating user public keys.  "
     "\"file://\" and \"ldap://\" are supported, or \"enterprise://\" (Windows).",
     "URL con los certificados raíz de confianza para autenticar las claves públicas de los "
     "usuarios.  Se admiten \"file://\" y \"ldap://\", o \"enterprise://\" (Windows).",
     "URL contenant les certificats racines de confiance pour authentifier les clés publiques "
     "des utilisateurs.  \"file://\" et \"ldap://\" sont pris en charge, ou \"enterprise://\" "
     "(Windows).",
     "URL com os certificados raiz confiáveis para autenticar as chaves públicas dos "
     "usuários.  \"file://\" e \"ldap://\" são suportados, ou \"enterprise://\" (Windows)."},
};

}  // namespace

// Gives direct access to the table without registering it or touching the counter. The count is
// written unconditionally, so the pointer must not be null. It is derived from the size of the
// array, 18 for the 18 rows here, and follows by itself when rows are added or removed. A new row
// has to go in its sorted place: "pubKey_param_ldaptimeout", say, would belong between
// "pubKey_param_ldapsecurity" and "pubKey_param_ldaptrust", as "s" sorts before "t" and "i" before
// "r". A key that is a prefix of another comes first, as "pubKey_optsec" does before
// "pubKey_optsec_domain".
const loc::CatalogueText* pubKeyMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  // The array turns into a pointer to its first row here and loses its length. No closing row
  // marks the end, so a caller must stop at the count; taking sizeof of the returned pointer would
  // not give the table's size. The rows have static storage: they stay valid until the process
  // ends, and the caller must neither free nor change them.
  return kMessages;
}

// May be called any number of times and from several places; only the call that gets number 1 adds
// the catalogue. LdapSettings.cpp and LdapUri.cpp both call it while their static objects are
// initialised, and C++ does not fix which of two source files goes first. With the counter the
// order does not matter: whichever runs first gets 1 and adds the texts, the other gets a higher
// number and adds nothing. Those callers drop the result with a comma expression, as they need the
// call only for its effect.
int registerPubKeyMessages() {
  // fetch_add returns the value from before the addition, so one is added again to get this call's
  // own number: the first call reads 0 and gets 1, the second reads 1 and gets 2. Addition and
  // read have to be a single atomic step. If the counter were raised first and read afterwards,
  // two threads could both raise it and then both read 2, and neither would add the catalogue.
  int n = calls.fetch_add(1) + 1;
  // Tests the local number, not the shared counter, which another call may have raised by now. The
  // localiser is handed the table's address and row count, the same pair that pubKeyMessages gives
  // out. As the table has static storage, that address remains good for the rest of the process.
  // The localiser is reached through instance() at the moment of the call and not through a static
  // object of this file, which might not be initialised yet when another file's initialiser gets
  // here.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  // Returns the local copy, so the result belongs to this call even if others have counted on in
  // the meantime. A result of 1 tells the caller that this call added the catalogue; a higher one
  // says that an earlier call had already claimed that task.
  return n;
}

// Looks up one text by its key, such as "pubKey_auth_cert_revoked". No language is passed, so the
// choice among the translations is left to the localiser. Nor are there arguments for
// placeholders: the %S in "pubKey_optsec_symlink" gets no value here. That placeholder appears
// once in each of the five translations, and an edit to one of them must keep it. In the Windows
// key file text the percent signs are doubled, as a printf-style format needs to show a single
// one.
const char* pubKeyText(const char* key) {
  // Has to come before the lookup. This function may be called from a static initialiser that runs
  // ahead of those in LdapSettings.cpp and LdapUri.cpp, and then this call is the one that adds
  // the texts. Once they are added, the cost is one atomic increment: after the two initialisers
  // have run the counter stands at 2, so the next lookup gets number 3 and goes straight on to the
  // translation.
  registerPubKeyMessages();
  // The path and __LINE__ are macros that expand at this spot, so each lookup through this
  // function passes the same source position, whoever called it. Only the key tells one lookup
  // from another. To pass the caller's own position, the two values would have to be taken at the
  // call site and handed in as parameters.
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__);
}

}  // namespace pubKey
