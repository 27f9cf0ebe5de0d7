/*
 * Supplies the translated texts of the io library and puts them into the process message
 * catalogue. The table and the call counter are private to this source, so registerIoMessages is
 * the way in: it counts its calls, and the call that takes the count from 0 to 1 hands the whole
 * table to loc::Localize. A row is a key followed by five texts. A placeholder used in one text
 * has to appear with the same meaning in the other four, because a caller passes the same
 * arguments whatever the language is.
 */
#include "kqcore/base/io/IpInfoMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace io {

namespace {

// Ascending byte order of the keys; languages de, en, es, fr, pt.
const loc::CatalogueText kTexts[] = {
    {"io_dscp_param",
     "Wert zur Klassifizierung des Netzwerkverkehrs, um Quality of Service bereitzustellen.",
     "Value to classify network traffic to provide Quality of Service.",
     "Valor para clasificar el tráfico de red a fin de proporcionar calidad de servicio.",
     "Valeur de classification du trafic réseau pour assurer la qualité de service.",
     "Valor para classificar o tráfego de rede para fornecer qualidade de serviço."},
    {"io_error_eai_again", "Vorübergehender Fehler bei der Namenssuche",
     "Temporary name lookup failure", "Error temporal en la búsqueda del nombre",
     "Échec temporaire de la recherche du nom", "Falha temporária na pesquisa do nome"},
    {"io_error_eai_nodata", "Der angeforderte Name hat keine IP-Adresse",
     "The requested name does not have an IP address",
     "El nombre solicitado no tiene una dirección IP", "Le nom demandé n'a pas d'adresse IP",
     "O nome solicitado não tem um endereço IP"},
    {"io_error_eai_noname", "Kein solcher Host bekannt", "No such host is known",
     "No se conoce ese host", "Cet hôte est inconnu", "Nenhum host com esse nome é conhecido"},
    {"io_error_endpoint_badescape", "Ungültiger Endpunkt: falsches %%-Escapezeichen",
     "Invalid endpoint: incorrect %% escape", "Punto final no válido: escape %% incorrecto",
     "Point de terminaison non valide : échappement %% incorrect",
     "Ponto de extremidade inválido: escape %% incorreto"},
    {"io_error_endpoint_badport", "Ungültiger Endpunkt: Port nicht korrekt angegeben",
     "Invalid endpoint: port not correctly specified",
     "Punto final no válido: el puerto no se ha especificado correctamente",
     "Point de terminaison non valide : port mal spécifié",
     "Ponto de extremidade inválido: porta não especificada corretamente"},
    {"io_error_endpoint_bracket", "Ungültiger Endpunkt: nicht geschlossenes \"[\" im Host",
     "Invalid endpoint: unmatched \"[\" in host",
     "Punto final no válido: \"[\" sin cerrar en el host",
     "Point de terminaison non valide : \"[\" non fermé dans l'hôte",
     "Ponto de extremidade inválido: \"[\" sem correspondência no host"},
    {"io_error_endpoint_empty", "Ungültiger Endpunkt: Host und/oder Port leer",
     "Invalid endpoint: empty host and/or port", "Punto final no válido: host o puerto vacío",
     "Point de terminaison non valide : hôte et/ou port vide",
     "Ponto de extremidade inválido: host e/ou porta vazios"},
    {"io_error_endpoint_general", "Ungültiger Endpunkt", "Invalid endpoint",
     "Punto final no válido", "Point de terminaison non valide", "Ponto de extremidade inválido"},
    {"io_error_ip_nethostunreach", "Es ist keine Route zum Host bekannt",
     "No route to the host is known", "No se conoce ninguna ruta al host",
     "Aucun itinéraire vers l'hôte n'est connu", "Nenhuma rota para o host é conhecida"},
    {"io_error_proxy_disconnected", "vom Proxy getrennt", "disconnected by proxy",
     "desconectado por el proxy", "déconnecté par le proxy", "desconectado pelo proxy"},
    {"io_error_proxy_general", "Verbindung über %1$S nicht möglich: %2$S",
     "Unable to connect via %1$S: %2$S", "No se puede conectar a través de %1$S: %2$S",
     "Impossible de se connecter via %1$S : %2$S", "Não é possível conectar via %1$S: %2$S"},
    {"io_error_tcp_conndropped", "Die Verbindung wurde während des Aufbaus abgelehnt",
     "The connection was refused during establishment",
     "La conexión se rechazó durante el establecimiento",
     "La connexion a été refusée pendant son établissement",
     "A conexão foi recusada durante o estabelecimento"},
    {"io_error_tcp_connrefused", "Die Verbindung wurde vom Computer abgelehnt",
     "The connection was refused by the computer", "El equipo ha rechazado la conexión",
     "La connexion a été refusée par l'ordinateur", "A conexão foi recusada pelo computador"},
    {"io_error_tcp_connreset", "Die Verbindung wurde von der Gegenseite geschlossen",
     "The connection was closed remotely", "La conexión se ha cerrado de forma remota",
     "La connexion a été fermée à distance", "A conexão foi fechada remotamente"},
    {"io_error_tcp_timedout", "Zeitüberschreitung beim Warten auf eine Antwort vom Computer",
     "Timed out waiting for a response from the computer",
     "Se agotó el tiempo de espera de una respuesta del equipo",
     "Délai d'attente d'une réponse de l'ordinateur dépassé",
     "Tempo limite esgotado aguardando uma resposta do computador"},
    {"io_param_blacklist_threshold",
     "Die Anzahl erfolgloser Authentifizierungsversuche, die unternommen werden können, bevor "
     "ein bestimmtes verbindendes Gerät für einen Zeitraum auf die schwarze Liste gesetzt wird.",
     "The number of unsuccessful authentication attempts that can be made before a particular "
     "connecting device is blacklisted for a timeout period.",
     "El número de intentos de autenticación fallidos que se pueden realizar antes de que un "
     "dispositivo de conexión concreto se incluya en la lista negra durante un periodo de "
     "tiempo de espera.",
     "Nombre de tentatives d'authentification infructueuses autorisées avant qu'un appareil "
     "qui se connecte ne soit placé sur liste noire pendant un délai donné.",
     "O número de tentativas de autenticação malsucedidas que podem ser feitas antes que um "
     "determinado dispositivo de conexão seja colocado na lista negra por um período de tempo "
     "limite."},
    {"io_param_blacklist_timeout",
     "Die anfängliche Anzahl von Sekunden, während der Verbindungen von einem Gerät auf der "
     "schwarzen Liste abgelehnt werden, bevor der verbindende Benutzer erneut versuchen kann, "
     "sich zu authentifizieren.",
     "The initial number of seconds during which connections from a blacklisted device are "
     "rejected before the connecting user can attempt to authenticate again.",
     "El número inicial de segundos durante los cuales se rechazan las conexiones de un "
     "dispositivo de la lista negra antes de que el usuario que se conecta pueda intentar "
     "autenticarse de nuevo.",
     "Nombre initial de secondes pendant lesquelles les connexions d'un appareil sur liste "
     "noire sont rejetées avant que l'utilisateur qui se connecte puisse de nouveau tenter de "
     "s'authentifier.",
     "O número inicial de segundos durante os quais as conexões de um dispositivo na lista "
     "negra são rejeitadas antes que o usuário que está se conectando possa tentar se "
     "autenticar novamente."},
    {"io_proxy_connection_desc", "Direktes TCP über Proxy-Einstellungen",
     "Direct TCP via proxy settings", "TCP directo mediante la configuración de proxy",
     "TCP direct via les paramètres de proxy", "TCP direto por meio das configurações de proxy"},
    {"io_socks5_connection_type", "Direktes TCP über SOCKS5-Proxy %S",
     "Direct TCP via SOCKS5 proxy %S", "TCP directo mediante el proxy SOCKS5 %S",
     "TCP direct via le proxy SOCKS5 %S", "TCP direto via proxy SOCKS5 %S"},
    {"io_tcp_connection_type", "Direktes TCP", "Direct TCP", "TCP directo", "TCP direct",
     "TCP direto"},
    {"io_udp_connection_type", "Direktes UDP", "Direct UDP", "UDP directo", "UDP direct",
     "UDP direto"},
};

// Shared by every caller in the process. The constexpr constructor of std::atomic makes this a
// constant initialisation, done before any static initialiser of any source file runs. That
// matters because registerIoMessages is meant to be called from such initialisers, whose order
// across source files is not fixed: with a counter set up at run time, an early call could count
// first and then have its count reset to 0, and the table would be added twice.
std::atomic<int> calls{0};

}  // namespace

// Callers need not agree on who goes first: whichever call comes first does the work, and the
// others cost one atomic increment. The int result lets a source file write the call as the
// initialiser of a static variable, which is how it runs before main. When adding a row, keep the
// key order: io_error_ip_nethostunreach follows io_error_endpoint_general because 'i' sorts after
// 'e'. Keep numbered placeholders such as %1$S and %2$S numbered, so that a translation can change
// their order in the sentence.
int registerIoMessages() {
  // The increment and the read are one atomic step, so two threads calling at the same time get
  // different numbers, for example 1 and 2, and just one of them sees 1. The result is kept in a
  // local because reading the counter again further down could already give the count of a later
  // call.
  int n = ++calls;
  // The number of rows is worked out from the array, at present 22, so a new row needs no second
  // change here. The division is right only while kTexts is an array in this scope; through a
  // pointer it would give a wrong count. The table has static storage and is const, so the pointer
  // passed here stays valid and its rows unchanged until the process ends.
  if (n == 1) loc::Localize::instance().addCatalogue(kTexts, int(sizeof kTexts / sizeof kTexts[0]));
  // Returns this call's own number: 1 tells the caller that it added the table, 2 or more that an
  // earlier call had taken on that task.
  return n;
}

}  // namespace io
