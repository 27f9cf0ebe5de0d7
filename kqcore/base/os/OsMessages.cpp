/*
 * Holds a constant table of messages in five languages and feeds it to the localisation singleton,
 * where texts are looked up by key. registerTranslations walks the table on its first call only,
 * steered by an atomic counter. osMessageText asks the singleton and not the table, so these texts
 * reach it through that registration, while osMessages hands out the table directly.
 */
#include "kqcore/base/os/OsMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace os {

namespace {

// Texts are paired with kOsMessageLanguages by index, so their order within a row matters: text[1]
// is English. The arguments %1$S and %2$S are numbered, so a translation may place them in its own
// order.
constexpr OsMessage kMessages[] = {
    {"os_launchprocess_title_fmt",
     {"%1$S - %2$S-Kennwort erforderlich", "%1$S - %2$S password required",
      "%1$S - contraseña %2$S obligatoria", "%1$S - Mot de passe %2$S requis",
      "%1$S - senha %2$S obrigatória"}},
    {"os_launchwithpipe_elevate_cancelled",
     {"Erhöhung wurde abgebrochen oder wird nicht unterstützt.",
      "Elevation cancelled or not supported.", "La elevación se ha cancelado o no se admite.",
      "Élévation annulée ou non prise en charge.", "Elevação cancelada ou não aceita."}},
    {"os_launchwithpipe_elevate_not_admin",
     {"Konto ist für Erhöhung nicht gültig.", "Account not valid for elevation.",
      "Cuenta no válida para elevación.", "Compte non valide pour l'élévation.",
      "Conta inválida para elevação."}},
    {"os_logdestsyslog_facilityparam",
     {"Einrichtung für das Syslog-Protokollziel - als Ganzzahl oder Name. Unterstützte Namen: "
      "user, daemon, auth, authpriv (sofern verfügbar), security (sofern verfügbar), "
      "local0..local7",
      "Facility for the 'syslog' log destination to use, as an integer or name. Supported "
      "names: user, daemon, auth, authpriv (if available), security (if available), "
      "local0..local7",
      "Recurso que puede utilizar el destino del registro 'syslog', como un entero o un "
      "nombre. Nombres compatibles: user, daemon, auth, authpriv (si está disponible), "
      "security (si está disponible), local0..local7",
      "Fonction destinée à être utilisée par la destination d'enregistrement 'syslog', sous "
      "forme de nombre entier ou de nom. Noms pris en charge : user, daemon, auth, authpriv "
      "(si disponible), security (si disponible), local0..local7",
      "Instalação a ser utilizada pelo destino de log 'syslog', como um número inteiro ou um "
      "nome. Nomes aceitos: user, daemon, auth, authpriv (se disponível), security (se "
      "disponível), local0..local7"}},
    {"os_websocket_connection_type",
     {"Direktes WebSocket", "Direct WebSocket", "WebSocket directo", "WebSocket direct",
      "WebSocket direto"}},
};

// Constant-initialised, so it is already zero when a static initialiser of another source file
// calls registerTranslations.
std::atomic<int> calls{0};

// Entries are kept by pointer: the texts above live for the whole process.
void addOsTranslation(const char* language, const char* key, const char* text) {
  loc::Localize::instance().addTranslation(language, key, text);
}

}  // namespace

const OsMessage* osMessages(int* count) {
  if (count) *count = int(sizeof kMessages / sizeof kMessages[0]);
  return kMessages;
}

const char* osMessageText(const char* key, bool raw) {
  // The source position passed on is this line, not that of the caller.
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__, raw);
}

int registerTranslations() {
  // fetch_add returns the old value, so exactly one caller gets 1, even with several threads.
  int n = calls.fetch_add(1) + 1;
  if (n == 1) {
    // Five rows in five languages make 25 calls.
    for (const OsMessage& m : kMessages)
      for (int lang = 0; lang < 5; lang++)
        addOsTranslation(kOsMessageLanguages[lang], m.key, m.text[lang]);
  }
  return n;
}

}  // namespace os
