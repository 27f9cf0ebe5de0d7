/*
 * Holds the descriptions of the guest and password parameters in five languages and adds them to
 * the process-wide catalogue. registerPasswordMessages may be called from several places, as a
 * shared counter lets just the first call add the table. passwordMessages gives direct access to
 * the same table and registers nothing.
 */
#include "kqcore/libs/svr/PasswordMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace svr {

namespace {

// Each entry is the message key followed by the German, English, Spanish, French and Portuguese
// text, in that order. The texts are told apart by position alone, so a swapped pair would compile
// and show the wrong language. Adjacent literals are joined without a separator, which is why a
// piece that is continued on the next line ends with its own space.
constexpr loc::CatalogueText kMessages[] = {
    {"svr_param_guestauth_perms", "Gästen die Verbindung mit bestimmten Berechtigungen erlauben.",
     "Allow guests to connect with particular permissions.",
     "Permitir que los invitados se conecten con determinados permisos.",
     "Autoriser les invités à se connecter avec des autorisations particulières.",
     "Permitir que convidados se conectem com determinadas permissões."},
    {"svr_param_guestauth_pwd", "Binäre Kodierung des Kennworts für den Gastzugang.",
     "Binary encoding of password for guest access.",
     "Codificación binaria de la contraseña para el acceso de invitados.",
     "Encodage binaire du mot de passe pour l'accès invité.",
     "Codificação binária da senha para o acesso de convidados."},
    {"svr_param_tvqauth_pwd",
     "Binäre Kodierung des Kennworts, das ein Benutzer bei der TVQ-Kennwortauthentifizierung "
     "angeben muss.",
     "Binary encoding of the password that a connecting user must supply when using TVQ "
     "Password authentication.",
     "Codificación binaria de la contraseña que debe indicar un usuario que se conecta con la "
     "autenticación por contraseña TVQ.",
     "Encodage binaire du mot de passe qu'un utilisateur doit fournir avec l'authentification "
     "par mot de passe TVQ.",
     "Codificação binária da senha que um usuário deve fornecer ao usar a autenticação por "
     "senha TVQ."},
    {"svr_param_tvqauth_pwd_admin",
     "Binäre Kodierung des Kennworts für den Benutzer \"Admin\" bei der "
     "TVQ-Kennwortauthentifizierung.",
     "Binary encoding of password for \"Admin\" user when using TVQ Password authentication.",
     "Codificación binaria de la contraseña del usuario \"Admin\" con la autenticación por "
     "contraseña TVQ.",
     "Encodage binaire du mot de passe de l'utilisateur \"Admin\" avec l'authentification par "
     "mot de passe TVQ.",
     "Codificação binária da senha do usuário \"Admin\" ao usar a autenticação por senha TVQ."},
    {"svr_param_tvqauth_pwd_inputonly",
     "Binäre Kodierung des Kennworts für den Benutzer \"InputOnly\" bei der "
     "TVQ-Kennwortauthentifizierung.",
     "Binary encoding of password for \"InputOnly\" user when using TVQ Password "
     "authentication.",
     "Codificación binaria de la contraseña del usuario \"InputOnly\" con la autenticación por "
     "contraseña TVQ.",
     "Encodage binaire du mot de passe de l'utilisateur \"InputOnly\" avec l'authentification "
     "par mot de passe TVQ.",
     "Codificação binária da senha do usuário \"InputOnly\" ao usar a autenticação por senha "
     "TVQ."},
    {"svr_param_tvqauth_pwd_viewonly",
     "Binäre Kodierung des Kennworts für den Benutzer \"ViewOnly\" bei der "
     "TVQ-Kennwortauthentifizierung.",
     "Binary encoding of password for \"ViewOnly\" user when using TVQ Password "
     "authentication.",
     "Codificación binaria de la contraseña del usuario \"ViewOnly\" con la autenticación por "
     "contraseña TVQ.",
     "Encodage binaire du mot de passe de l'utilisateur \"ViewOnly\" avec l'authentification "
     "par mot de passe TVQ.",
     "Codificação binária da senha do usuário \"ViewOnly\" ao usar a autenticação por senha "
     "TVQ."},
};

// Atomic, so that two threads calling at the same moment get different numbers and cannot both
// take themselves for the first.
std::atomic<int> calls{0};

}  // namespace

// The count follows from the size of the array, at present 6, so a new entry needs no change here.
// The table is static: the caller must not free it and may keep the pointer. The count is written
// unconditionally, so it needs a valid address.
const loc::CatalogueText* passwordMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  return kMessages;
}

int registerPasswordMessages() {
  // fetch_add returns the value before the addition, so the first call gets 0 + 1 = 1 and the next
  // one 2.
  int n = calls.fetch_add(1) + 1;
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  // Tells the caller how many calls there have been, this one included; 1 means that this call
  // added the texts.
  return n;
}

}  // namespace svr
