// The texts the server shows itself carry every language; the viewer-side
// ones are in English, which every language falls back to.
#include "libs/zeroconf/ZeroconfMessages.h"

#include "kqcore/base/loc/Localize.h"

namespace zeroconf {

namespace {

// A macro and not a variable, because the table joins it to the neighbouring literals at compile
// time: "%S (" KQ_PRODUCT ")" becomes one string. A change here reaches all the languages
// together, and the #undef after the table keeps the macro local. The texts around it are formats
// with %S places, so the name must hold no percent sign. It also takes part in the advertised
// name, which is cut to 63 bytes: a longer product name leaves less room before the cut reaches
// it. The expected strings in the service name test spell it out and must change with it.
#define KQ_PRODUCT "Korvane Lumaris"

// Ascending byte order of the keys.
const loc::CatalogueText kTexts[] = {
    {"zeroconf_connection_type", nullptr, "mDNS-published service", nullptr, nullptr, nullptr},
    {"zeroconf_error_connectiontimeout", nullptr, "Timed out searching for the zeroconf service",
     nullptr, nullptr, nullptr},
    {"zeroconf_error_endpointparse", nullptr, "Incorrectly-formatted mDNS endpoint", nullptr,
     nullptr, nullptr},
    {"zeroconf_error_nodaemon", nullptr, "The %S service is not running.", nullptr, nullptr,
     nullptr},
    {"zeroconf_rb_filter", nullptr, "Local network", nullptr, nullptr, nullptr},
    {"zeroconf_rb_local_name", nullptr, "Name on network:", nullptr, nullptr, nullptr},
    {"zeroconf_sm_daemon_stopped_desc",
     KQ_PRODUCT " kann seine Präsenz im Netzwerk nicht bekannt geben, da der Dienst %S nicht "
                "ausgeführt wird.",
     KQ_PRODUCT " cannot advertise its presence on the network because the %S service is not "
                "running.",
     KQ_PRODUCT " no puede anunciar su presencia en la red porque el servicio %S no se está "
                "ejecutando.",
     KQ_PRODUCT " ne peut pas annoncer sa présence sur le réseau car le service %S n'est pas en "
                "cours d'exécution.",
     KQ_PRODUCT " não pode anunciar sua presença na rede porque o serviço %S não está em "
                "execução."},
    {"zeroconf_sm_daemon_stopped_sol",
     "Starten Sie den Dienst, oder deaktivieren Sie diese Funktion, indem Sie den " KQ_PRODUCT
     "-Parameter ServiceDiscoveryEnabled auf False setzen.",
     "Start the service, or disable this feature by setting the " KQ_PRODUCT
     " parameter ServiceDiscoveryEnabled to False.",
     "Inicie el servicio o desactive esta función estableciendo el parámetro de " KQ_PRODUCT
     " ServiceDiscoveryEnabled en False.",
     "Démarrez le service, ou désactivez cette fonction en définissant le paramètre " KQ_PRODUCT
     " ServiceDiscoveryEnabled sur False.",
     "Inicie o serviço ou desative este recurso definindo o parâmetro do " KQ_PRODUCT
     " ServiceDiscoveryEnabled como False."},
    {"zeroconf_sm_daemon_stopped_title", "Diensterkennungs-Daemon wird nicht ausgeführt",
     "Service discovery daemon not running",
     "El demonio de descubrimiento de servicios no se "
     "está ejecutando",
     "Le démon de découverte de services n'est pas en cours d'exécution",
     "O daemon de descoberta de serviços não está em execução"},
    {"zeroconf_sm_error_desc",
     KQ_PRODUCT " kann seine Präsenz im Netzwerk nicht bekannt geben, da beim Dienst %S ein "
                "Fehler aufgetreten ist.",
     KQ_PRODUCT " cannot advertise its presence on the network because the %S service "
                "encountered an error.",
     KQ_PRODUCT " no puede anunciar su presencia en la red porque el servicio %S encontró un "
                "error.",
     KQ_PRODUCT " ne peut pas annoncer sa présence sur le réseau car le service %S a rencontré "
                "une erreur.",
     KQ_PRODUCT " não pode anunciar sua presença na rede porque o serviço %S encontrou um "
                "erro."},
    {"zeroconf_sm_error_sol",
     "Wenn der Dienst nicht ausgeführt wird, starten Sie ihn oder deaktivieren Sie diese "
     "Funktion, indem Sie den " KQ_PRODUCT
     "-Parameter ServiceDiscoveryEnabled auf False setzen. Wenn der Dienst ausgeführt wird, "
     "wenden Sie sich wegen dieses Fehlers an den technischen Support.",
     "If the service is not running, then either start it, or disable this feature by setting "
     "the " KQ_PRODUCT
     " parameter ServiceDiscoveryEnabled to False. If the service is running, contact technical "
     "support for assistance with this error.",
     "Si el servicio no se está ejecutando, inícielo o desactive esta función estableciendo el "
     "parámetro de " KQ_PRODUCT
     " ServiceDiscoveryEnabled en False. Si el servicio se está ejecutando, póngase en contacto "
     "con el soporte técnico para obtener ayuda con este error.",
     "Si le service n'est pas en cours d'exécution, démarrez-le ou désactivez cette fonction en "
     "définissant le paramètre " KQ_PRODUCT
     " ServiceDiscoveryEnabled sur False. Si le service est en cours d'exécution, contactez le "
     "support technique pour obtenir de l'aide sur cette erreur.",
     "Se o serviço não estiver em execução, inicie-o ou desative este recurso definindo o "
     "parâmetro do " KQ_PRODUCT
     " ServiceDiscoveryEnabled como False. Se o serviço estiver em execução, entre em contato "
     "com o suporte técnico para obter ajuda com este erro."},
    {"zeroconf_sm_error_title", "Fehler bei der Diensterkennung", "Service discovery failure",
     "Error en el descubrimiento de servicios", "Échec de la découverte de services",
     "Falha na descoberta de serviços"},
    {"zeroconf_sm_param_enable",
     "Dieses Gerät mit Zeroconf in der lokalen Domäne bekannt geben. Erfordert die Bonjour-"
     "Bibliothek (Windows, MacOS) oder Avahi (Linux).",
     "Advertise this device using Zeroconf on the local domain. Requires the Bonjour library "
     "(Windows, MacOS) or Avahi (Linux).",
     "Anunciar este dispositivo mediante Zeroconf en el dominio local. Requiere la biblioteca "
     "Bonjour (Windows, MacOS) o Avahi (Linux).",
     "Annoncer cet appareil avec Zeroconf sur le domaine local. Nécessite la bibliothèque "
     "Bonjour (Windows, MacOS) ou Avahi (Linux).",
     "Anunciar este dispositivo usando Zeroconf no domínio local. Requer a biblioteca Bonjour "
     "(Windows, MacOS) ou Avahi (Linux)."},
    {"zeroconf_sm_service_discovery_announcement", "Computer wird als '%S' freigegeben",
     "Computer is shared as '%S'", "El equipo se comparte como '%S'",
     "L'ordinateur est partagé sous le nom '%S'", "O computador é compartilhado como '%S'"},
    {"zeroconf_sm_service_mode_name", "%S (" KQ_PRODUCT ")", "%S (" KQ_PRODUCT ")",
     "%S (" KQ_PRODUCT ")", "%S (" KQ_PRODUCT ")", "%S (" KQ_PRODUCT ")"},
    {"zeroconf_sm_uservirtual_mode_name", "%1$S auf %2$S (" KQ_PRODUCT ")",
     "%1$S on %2$S (" KQ_PRODUCT ")", "%1$S en %2$S (" KQ_PRODUCT ")",
     "%1$S sur %2$S (" KQ_PRODUCT ")", "%1$S em %2$S (" KQ_PRODUCT ")"},
};

#undef KQ_PRODUCT

}  // namespace

// Must run before one of these texts is looked up. The ZcRegHelper constructor calls it, so a
// module with a TCP and a UDP helper calls it at least twice; the second call only counts. Code
// that needs the texts without a helper, such as the service name test, calls it itself. There is
// no counterpart that removes the catalogue, so the texts stay once they are added, even after the
// helpers are gone.
void registerZeroconfMessages() {
  // Starts at zero and lives as long as the program, so it tells the first call from later ones
  // wherever they come from. It is neither atomic nor locked: calls must not run at the same time
  // on several threads.
  static unsigned counter = 0;
  // The test sees the value before the increment, which is 0 on the first call alone. The row
  // count is derived from the array, so a new row needs no edit here, but it must go in at its
  // sorted place: '_' (0x5F) sorts before the lowercase letters, so a key "zeroconf_sm_errors"
  // would follow "zeroconf_sm_error_title". A row holds the key, then German, English, Spanish,
  // French and Portuguese, with nullptr where a text is left to the fallback. Numbered places such
  // as %1$S and %2$S let a translation swap user and place without a change to the caller.
  if (counter++ == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

}  // namespace zeroconf
