#include "kqcore/libs/ssl/SslSettings.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace ssl {

namespace {

// Ascending byte order of the keys.
const loc::CatalogueText kTexts[] = {
    {"ssl_param_ocspnonce",
     "Keine Nonces bei OCSP-Anfragen verwenden (None), Nonces anfordern, aber ihr Vorhandensein "
     "nicht verlangen (Request), oder Nonces anfordern und verlangen (Require, am sichersten).",
     "Do not use nonces with OCSP requests (None), or request nonces but do not mandate a "
     "nonce's presence (Request), or request and mandate a nonce (Require, most secure).",
     "No usar nonces en las solicitudes OCSP (None), solicitar nonces sin exigir su presencia "
     "(Request), o solicitar y exigir un nonce (Require, lo más seguro).",
     "Ne pas utiliser de nonces dans les requêtes OCSP (None), demander des nonces sans exiger "
     "leur présence (Request), ou demander et exiger un nonce (Require, le plus sûr).",
     "Não usar nonces em solicitações OCSP (None), solicitar nonces sem exigir sua presença "
     "(Request), ou solicitar e exigir um nonce (Require, mais seguro)."},
    {"ssl_param_tlsprofile",
     "Die Sicherheitsstufe für TLS-Verbindungen. Bei 'Normal' ist TLS 1.2 vorgeschrieben, "
     "unsichere Ausweich-Chiffren sind nicht erlaubt und die Schlüsselstärke wird geprüft (kein "
     "SHA-1, keine kleinen Schlüssel). 'High' beschränkt die Chiffren auf AES-256 ohne "
     "veraltete Verfahren.",
     "The security strength to enforce when making TLS connections. For 'Normal', TLS 1.2 is "
     "mandated, no broken fallback ciphers are allowed, and key strength is checked for "
     "security (no SHA-1 or small keys). Selecting 'High' limits cipher choices to AES-256 with "
     "no legacy ciphers.",
     "El nivel de seguridad exigido en las conexiones TLS. Con 'Normal' se exige TLS 1.2, no se "
     "permiten cifrados de respaldo inseguros y se comprueba la fortaleza de las claves (sin "
     "SHA-1 ni claves pequeñas). 'High' limita los cifrados a AES-256 sin cifrados heredados.",
     "Le niveau de sécurité imposé aux connexions TLS. Avec 'Normal', TLS 1.2 est obligatoire, "
     "aucun chiffrement de repli cassé n'est permis et la robustesse des clés est vérifiée (pas "
     "de SHA-1 ni de petites clés). 'High' limite les chiffrements à AES-256 sans chiffrement "
     "hérité.",
     "O nível de segurança exigido nas conexões TLS. Com 'Normal', TLS 1.2 é obrigatório, cifras "
     "de recurso inseguras não são permitidas e a força das chaves é verificada (sem SHA-1 nem "
     "chaves pequenas). 'High' limita as cifras a AES-256 sem cifras legadas."},
};

std::atomic<unsigned> calls{0};

const char* const kProfiles[] = {"Normal", "High", nullptr};
const char* const kNonces[] = {"None", "Request", "Require", nullptr};

plat::EnumParameter& profileParam() {
  registerSslMessages();
  static plat::EnumParameter param("TlsProfile", plat::LocDesc("ssl_param_tlsprofile"), "Normal",
                                   kProfiles);
  return param;
}

plat::EnumParameter& nonceParam() {
  registerSslMessages();
  static plat::EnumParameter param("OcspNonce", plat::LocDesc("ssl_param_ocspnonce"), "None",
                                   kNonces);
  return param;
}

plat::IntParameter& loggingParam() {
  static plat::IntParameter param("_TlsLogging", "", 0, true, nullptr, 0, 2147483647);
  return param;
}

// Registered before main runs, so that they can be set from the command line.
[[maybe_unused]] const bool registered =
    (registerSslMessages(), profileParam(), nonceParam(), loggingParam(), true);

}  // namespace

int tlsProfile() {
  return profileParam().getValue();
}

int ocspNonce() {
  return nonceParam().getValue();
}

int tlsLogging() {
  return loggingParam().getValue();
}

void registerSslMessages() {
  if (calls.fetch_add(1) == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

}  // namespace ssl
