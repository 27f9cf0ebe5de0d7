/*
 * Holds the Duo dialogue's texts in five languages and hands them to the localizer. Each row
 * starts with its key, followed by the German, English, Spanish, French and Portuguese text in
 * that order, so a text in the wrong column shows up in the wrong language. The table is constant
 * and is reached in two ways: duoMessages lends it out directly, and registerDuoMessages passes it
 * to loc::Localize once per process. The one piece of changing state is the call counter, which
 * decides who does the adding. Code that looks up an "intText_duo_" key relies on the registration
 * having run before.
 */
#include "libs/intText/duo/DuoMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace intText {

namespace {

// Counts the calls of registerDuoMessages across all threads. It is atomic so that two callers at
// the same moment get different numbers and only one of them sees 1. The constant initializer sets
// it to 0 before any dynamic initialization, which matters because registration is called from
// initializers of namespace-scope constants in other source files, whose order is not fixed.
std::atomic<int> calls{0};

// Ascending byte order of the keys.
const loc::CatalogueText kMessages[] = {
    {"intText_duo_bad", "Duo-Authentifizierung fehlgeschlagen", "Duo authentication failed",
     "Error en la autenticación de Duo", "Échec de l'authentification Duo",
     "Falha na autenticação do Duo"},
    {"intText_duo_credentials_param",
     "Konfiguration für die Duo-Authentifizierungs-API, ein URI der Form "
     "https://<integration-key>:<secret-key>@<api-hostname>",
     "Configuration for the Duo authentication API, a URI of the form "
     "https://<integration-key>:<secret-key>@<api-hostname>",
     "Configuración de la API de autenticación de Duo, un URI con la forma "
     "https://<integration-key>:<secret-key>@<api-hostname>",
     "Configuration de l'API d'authentification Duo, un URI de la forme "
     "https://<integration-key>:<secret-key>@<api-hostname>",
     "Configuração da API de autenticação do Duo, um URI no formato "
     "https://<integration-key>:<secret-key>@<api-hostname>"},
    {"intText_duo_denied", "Die Duo-Authentifizierung wurde abgelehnt",
     "Duo authentication was denied", "Se denegó la autenticación de Duo",
     "L'authentification Duo a été refusée", "A autenticação do Duo foi negada"},
    {"intText_duo_desc_passcode", "Passcode eingeben", "Enter passcode", "Introducir código",
     "Saisir le code", "Inserir código"},
    {"intText_duo_desc_phone", "Anruf an %S", "Call me at %S", "Llamarme al %S", "M'appeler au %S",
     "Ligar para %S"},
    {"intText_duo_desc_push", "Duo Push an %S", "Duo Push to %S", "Duo Push a %S",
     "Duo Push vers %S", "Duo Push para %S"},
    {"intText_duo_desc_sms", "SMS an %S", "Text me at %S", "Enviarme un SMS al %S",
     "M'envoyer un SMS au %S", "Enviar SMS para %S"},
    {"intText_duo_enroll",
     "Die Duo-Authentifizierung wurde abgelehnt; bitte registrieren Sie sich für Duo",
     "Duo authentication was denied; please enroll to use Duo",
     "Se denegó la autenticación de Duo; inscríbase para usar Duo",
     "L'authentification Duo a été refusée ; veuillez vous inscrire pour utiliser Duo",
     "A autenticação do Duo foi negada; inscreva-se para usar o Duo"},
    {"intText_duo_event_notconfigured_desc",
     "Korvane Lumaris ist für die Duo-Authentifizierung eingerichtet, aber die Konfiguration "
     "der Duo-API ist fehlerhaft.",
     "Korvane Lumaris is set to use Duo authentication, but the Duo API configuration is "
     "incorrect.",
     "Korvane Lumaris está configurado para usar la autenticación de Duo, pero la "
     "configuración de la API de Duo es incorrecta.",
     "Korvane Lumaris est configuré pour utiliser l'authentification Duo, mais la "
     "configuration de l'API Duo est incorrecte.",
     "O Korvane Lumaris está configurado para usar a autenticação do Duo, mas a configuração "
     "da API do Duo está incorreta."},
    {"intText_duo_event_notconfigured_sol",
     "Konfigurieren Sie die Duo-API-Parameter, um dieses Problem zu beheben.",
     "Configure the Duo API parameters to resolve this issue.",
     "Configure los parámetros de la API de Duo para resolver este problema.",
     "Configurez les paramètres de l'API Duo pour résoudre ce problème.",
     "Configure os parâmetros da API do Duo para resolver este problema."},
    {"intText_duo_event_notconfigured_title",
     "Die Duo-Authentifizierung ist nicht richtig eingerichtet",
     "Duo authentication is not set up correctly",
     "La autenticación de Duo no está configurada correctamente",
     "L'authentification Duo n'est pas configurée correctement",
     "A autenticação do Duo não está configurada corretamente"},
    {"intText_duo_next_sms_code", "Der nächste SMS-Code von %1$S beginnt mit \"%2$S\".",
     "The next SMS code from %1$S begins with \"%2$S\".",
     "El próximo código SMS de %1$S empieza por \"%2$S\".",
     "Le prochain code SMS de %1$S commence par « %2$S ».",
     "O próximo código SMS de %1$S começa com \"%2$S\"."},
    {"intText_duo_options_expl_markup",
     "Melden Sie sich im <a href=\"https://admin.duo.com\">Duo-Admin-Bereich</a> an, "
     "fügen Sie Korvane Lumaris als Anwendung vom Typ \"Auth API\" hinzu und tragen Sie deren "
     "Angaben unten ein.",
     "Log in to the <a href=\"https://admin.duo.com\">Duo Admin Panel</a>, add "
     "Korvane Lumaris as an application of the type \"Auth API\" and enter its details below.",
     "Inicie sesión en el <a href=\"https://admin.duo.com\">panel de administración "
     "de Duo</a>, añada Korvane Lumaris como aplicación del tipo \"Auth API\" e introduzca sus "
     "datos a continuación.",
     "Connectez-vous au <a href=\"https://admin.duo.com\">panneau d'administration "
     "Duo</a>, ajoutez Korvane Lumaris comme application de type « Auth API » et saisissez "
     "ses informations ci-dessous.",
     "Entre no <a href=\"https://admin.duo.com\">painel de administração do Duo</a>, "
     "adicione o Korvane Lumaris como aplicativo do tipo \"Auth API\" e insira os dados "
     "abaixo."},
    {"intText_duo_options_hostname", "API-Hostname:", "API hostname:", "Nombre de host de la API:",
     "Nom d'hôte de l'API :", "Nome do host da API:"},
    {"intText_duo_options_integration", "Integrationsschlüssel:", "Integration key:",
     "Clave de integración:", "Clé d'intégration :", "Chave de integração:"},
    {"intText_duo_options_secret",
     "Geheimer Schlüssel:", "Secret key:", "Clave secreta:", "Clé secrète :", "Chave secreta:"},
    {"intText_duo_options_title", "Duo-Konfiguration", "Duo configuration", "Configuración de Duo",
     "Configuration Duo", "Configuração do Duo"},
    {"intText_duo_optsec", "Benutzer müssen sich zusätzlich mit ihrem Duo-Gerät authentifizieren.",
     "Users must additionally authenticate using their Duo device.",
     "Los usuarios deben autenticarse además con su dispositivo Duo.",
     "Les utilisateurs doivent en plus s'authentifier avec leur appareil Duo.",
     "Os usuários também devem se autenticar com o dispositivo Duo."},
    {"intText_duo_optsec_cfg", "Korvane Lumaris für Duo einrichten...",
     "Set up Korvane Lumaris for Duo...", "Configurar Korvane Lumaris para Duo...",
     "Configurer Korvane Lumaris pour Duo...", "Configurar o Korvane Lumaris para o Duo..."},
    {"intText_duo_prompt_choose_duo_method", "Duo-Methode wählen:", "Choose Duo method:",
     "Elija el método de Duo:", "Choisissez la méthode Duo :", "Escolha o método do Duo:"},
    {"intText_duo_prompt_duo_passcode",
     "Duo-Passcode:", "Duo passcode:", "Código de Duo:", "Code Duo :", "Código do Duo:"},
    {"intText_duo_prompt_passcode", "Passcode:", "Passcode:", "Código:", "Code :", "Código:"},
    {"intText_duo_push_app_prompt", "Korvane Lumaris-Authentifizierung",
     "Korvane Lumaris authentication", "Autenticación de Korvane Lumaris",
     "Authentification Korvane Lumaris", "Autenticação do Korvane Lumaris"},
};

}  // namespace

// Lends out the table itself: it has static storage, stays valid for the whole run and must not be
// freed. The count is written without a test, so the caller has to pass a valid pointer. A new row
// must go to its place in byte order, where a longer key follows its own prefix:
// "intText_duo_optsec" stands before "intText_duo_optsec_cfg", and "intText_duo_options_title"
// before both, since 'i' sorts below 's'.
const loc::CatalogueText* duoMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  // The array decays to a pointer to its first row here and loses its length, which is why the
  // count has to travel separately. The division above works on the array type, so added rows are
  // counted without a number to maintain.
  return kMessages;
}

// May be called by any source file that needs the texts, in any order and any number of times. The
// three calls 1, 2, 3 return 1, 2 and 3, but the catalogue is added during the first alone. The
// return value also gives callers something to use in an initializer.
int registerDuoMessages() {
  // fetch_add yields the value before the addition, so the added 1 turns it into the number of
  // this call: the first caller reads 0 and gets n = 1.
  int n = calls.fetch_add(1) + 1;
  // Testing n, the caller's own result, and not the counter again keeps the choice unique: a
  // second read could already show 2 to the first caller, and then nobody would add the catalogue.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  // Later callers come straight here with 2 or more, having left the localizer alone.
  return n;
}

}  // namespace intText
