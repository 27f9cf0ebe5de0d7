/*
 * Holds the http texts in a constant table and hands it to the process-wide loc::Localize
 * instance. Registration hangs on a shared atomic counter: the first call adds the table, later
 * calls only count. Each row is a key followed by its texts in the fixed language order, so a new
 * row needs all five texts and a place that keeps the keys sorted. Placeholders and literals must
 * survive translation: %S stands in every connection-type text, and "<system>" is spelled the same
 * in every proxy server text because it is a setting value, not prose.
 */
#include "kqcore/base/http/HttpMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace http {

namespace {

// Ascending byte order of the keys; languages de, en, es, fr, pt.
const loc::CatalogueText kTexts[] = {
    {"http_httpconnect_connection_type", "Direktes TCP über HTTP-CONNECT-Proxy %S",
     "Direct TCP via HTTP CONNECT proxy %S", "TCP directo mediante el proxy HTTP CONNECT %S",
     "TCP direct via le proxy HTTP CONNECT %S", "TCP direto via proxy HTTP CONNECT %S"},
    {"http_proxy_param_proxyautoconfig",
     "URL des Skripts zur automatischen Proxykonfiguration (PAC)",
     "URL of proxy auto-config (PAC) script",
     "URL del script de configuración automática de proxy (PAC)",
     "URL du script de configuration automatique du proxy (PAC)",
     "URL do script de configuração automática de proxy (PAC)"},
    {"http_proxyconfigparam_param_proxypassword",
     "Das Kennwort für die Authentifizierung bei einem Proxyserver.",
     "The password to use to authenticate to a proxy server.",
     "La contraseña que se usará para autenticarse en un servidor proxy.",
     "Le mot de passe à utiliser pour s'authentifier auprès d'un serveur proxy.",
     "A senha a ser usada para autenticar em um servidor proxy."},
    {"http_proxyconfigparam_param_proxyserver_mac",
     "Die URL eines Proxyservers oder \"<system>\", um die Proxyeinstellungen des Systems zu "
     "verwenden.",
     "The URL of a proxy server, or alternatively \"<system>\" to use system proxy settings.",
     "La URL de un servidor proxy o, como alternativa, \"<system>\" para usar la configuración de "
     "proxy del sistema.",
     "L'URL d'un serveur proxy ou \"<system>\" pour utiliser les paramètres proxy du système.",
     "A URL de um servidor proxy ou \"<system>\" para usar as configurações de proxy do sistema."},
    {"http_proxyconfigparam_param_proxyserver_unix",
     "Die URL eines Proxyservers oder \"<system>\", um die üblichen Proxy-Umgebungsvariablen "
     "oder libproxy zu verwenden.",
     "The URL of a proxy server, or alternatively \"<system>\" to use standard proxy environment "
     "variables or libproxy.",
     "La URL de un servidor proxy o, como alternativa, \"<system>\" para usar las variables de "
     "entorno de proxy estándar o libproxy.",
     "L'URL d'un serveur proxy ou \"<system>\" pour utiliser les variables d'environnement proxy "
     "standard ou libproxy.",
     "A URL de um servidor proxy ou \"<system>\" para usar as variáveis de ambiente de proxy "
     "padrão ou a libproxy."},
    {"http_proxyconfigparam_param_proxyserver_win",
     "Die URL eines Proxyservers oder \"<system>\", um die Proxyeinstellungen von IE oder des "
     "Systems zu verwenden.",
     "The URL of a proxy server, or alternatively \"<system>\" to use IE or system proxy "
     "settings.",
     "La URL de un servidor proxy o, como alternativa, \"<system>\" para usar la configuración de "
     "proxy de IE o del sistema.",
     "L'URL d'un serveur proxy ou \"<system>\" pour utiliser les paramètres proxy d'IE ou du "
     "système.",
     "A URL de um servidor proxy ou \"<system>\" para usar as configurações de proxy do IE ou do "
     "sistema."},
    {"http_proxyconfigparam_param_proxyusername",
     "Der Benutzername für die Authentifizierung bei einem Proxyserver.",
     "The user name with which to authenticate to a proxy server.",
     "El nombre de usuario con el que autenticarse en un servidor proxy.",
     "Le nom d'utilisateur pour s'authentifier auprès d'un serveur proxy.",
     "O nome de usuário para autenticar em um servidor proxy."},
};

// The constexpr constructor makes this constant-initialised, so it already holds 0 when a static
// initialiser of another source file calls registerHttpMessages before any dynamic initialisation
// has run here.
std::atomic<int> calls{0};

}  // namespace

int registerHttpMessages() {
  // Increment and read are one atomic step, so concurrent callers get different numbers and
  // exactly one of them sees 1. Three calls give 1, 2 and 3, and just the first adds the table.
  int n = ++calls;
  // The row count is computed from the array, so a row added to kTexts is registered without any
  // other change.
  if (n == 1) loc::Localize::instance().addCatalogue(kTexts, int(sizeof kTexts / sizeof kTexts[0]));
  return n;
}

}  // namespace http
