/*
 * Holds the texts of the RADIUS settings, set-up options, login prompts and error reports in
 * German, English, Spanish, French and Portuguese, and makes them available to the shared Localize
 * object. The data is one constant table, in which a key is followed by its five translations in
 * that order. Two functions lead out of it: one exposes the table and its size for direct
 * inspection, the other adds it to Localize, after which texts are looked up there by key. A
 * process-wide counter makes the adding happen once, however many callers ask for it. A new entry
 * has to go to its sorted place in the table, with its translations in the same column order.
 */
#include "libs/intText/radius/RadiusMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace intText {

namespace {

// Counts the calls of registerRadiusTranslations() over the life of the process and is never set
// back, so the table can't be added a second time. It is atomic so that callers on different
// threads get different numbers. Its constant initial value is in place before dynamic
// initialisation begins, so a call made while another source file initialises its globals counts
// correctly too.
std::atomic<int> calls{0};

// Ascending byte order of the keys.
const loc::CatalogueText kMessages[] = {
    {"intText_radius_address_param",
     "Die Adresse, an die zum Senden von RADIUS-Anfragen gebunden wird, oder leer für die "
     "Standardroute zum RADIUS-Server",
     "The address to bind to for sending RADIUS requests, or empty to use the default route to the "
     "RADIUS server",
     "La dirección a la que se vincula el envío de solicitudes RADIUS, o vacío para usar la ruta "
     "predeterminada al servidor RADIUS",
     "L'adresse à laquelle se lier pour envoyer les requêtes RADIUS, ou vide pour utiliser la "
     "route par défaut vers le serveur RADIUS",
     "O endereço ao qual vincular o envio de pedidos RADIUS, ou vazio para usar a rota predefinida "
     "para o servidor RADIUS"},
    {"intText_radius_error_timedout",
     "Zeitüberschreitung beim Warten auf eine Antwort des RADIUS-Servers",
     "Timed out waiting for a response from the RADIUS server",
     "Se agotó el tiempo de espera de una respuesta del servidor RADIUS",
     "Délai dépassé en attendant une réponse du serveur RADIUS",
     "Esgotou-se o tempo de espera por uma resposta do servidor RADIUS"},
    {"intText_radius_event_misconfigured_addr", "Ungültige RADIUS-Serveradresse",
     "Invalid RADIUS server address", "Dirección de servidor RADIUS no válida",
     "Adresse de serveur RADIUS non valide", "Endereço de servidor RADIUS inválido"},
    {"intText_radius_event_misconfigured_desc",
     "Korvane Lumaris ist für die RADIUS-Authentifizierung eingerichtet, aber die Einrichtung hat "
     "folgende Fehler:",
     "Korvane Lumaris is set to use RADIUS authentication, but set up has the following errors:",
     "Korvane Lumaris está configurado para usar la autenticación RADIUS, pero la configuración "
     "tiene los siguientes errores:",
     "Korvane Lumaris est configuré pour utiliser l'authentification RADIUS, mais la configuration "
     "comporte les erreurs suivantes :",
     "O Korvane Lumaris está configurado para usar a autenticação RADIUS, mas a configuração tem "
     "os seguintes erros:"},
    {"intText_radius_event_misconfigured_invalid_bind", "Ungültige Client-IP-Adresse",
     "Invalid client IP address", "Dirección IP del cliente no válida",
     "Adresse IP du client non valide", "Endereço IP do cliente inválido"},
    {"intText_radius_event_misconfigured_missing_bind", "Client-IP-Adresse nicht angegeben",
     "Client IP address not specified", "No se ha indicado la dirección IP del cliente",
     "Adresse IP du client non indiquée", "Endereço IP do cliente não indicado"},
    {"intText_radius_event_misconfigured_secret", "Ungültiges RADIUS-Geheimnis",
     "Invalid RADIUS secret", "Secreto RADIUS no válido", "Secret RADIUS non valide",
     "Segredo RADIUS inválido"},
    {"intText_radius_event_misconfigured_sol",
     "Richten Sie Korvane Lumaris erneut für RADIUS ein, um dieses Problem zu beheben.",
     "Set up Korvane Lumaris for RADIUS again to resolve this issue.",
     "Vuelva a configurar Korvane Lumaris para RADIUS para resolver este problema.",
     "Configurez de nouveau Korvane Lumaris pour RADIUS afin de résoudre ce problème.",
     "Configure novamente o Korvane Lumaris para RADIUS para resolver este problema."},
    {"intText_radius_event_misconfigured_title",
     "Die RADIUS-Authentifizierung ist nicht richtig eingerichtet",
     "RADIUS authentication is not set up correctly",
     "La autenticación RADIUS no está configurada correctamente",
     "L'authentification RADIUS n'est pas configurée correctement",
     "A autenticação RADIUS não está configurada corretamente"},
    {"intText_radius_method_param",
     "Das zu verwendende Authentifizierungsprotokoll (CHAP | PAP).  CHAP ist möglicherweise "
     "sicherer als PAP, setzt aber voraus, dass der Server Zugriff auf Klartext-Anmeldedaten hat; "
     "PAP wird daher breiter unterstützt.",
     "The authentication protocol to use (CHAP | PAP).  Note that CHAP is potentially more secure "
     "than PAP, but requires the server to have access to plaintext credentials, so PAP is more "
     "widely supported.",
     "El protocolo de autenticación que se usará (CHAP | PAP).  CHAP es potencialmente más seguro "
     "que PAP, pero requiere que el servidor tenga acceso a las credenciales en texto sin cifrar, "
     "por lo que PAP tiene una compatibilidad más amplia.",
     "Le protocole d'authentification à utiliser (CHAP | PAP).  CHAP est potentiellement plus sûr "
     "que PAP, mais exige que le serveur ait accès aux identifiants en clair ; PAP est donc plus "
     "largement pris en charge.",
     "O protocolo de autenticação a usar (CHAP | PAP).  O CHAP é potencialmente mais seguro do que "
     "o PAP, mas exige que o servidor tenha acesso às credenciais em texto simples, por isso o PAP "
     "é mais amplamente suportado."},
    {"intText_radius_nasid_param",
     "Die Kennung des „Network Access Server“, die dem RADIUS-Server gezeigt wird und diesen "
     "RADIUS-Client kennzeichnet, oder leer, um stattdessen die IP-Adresse als Kennung zu senden "
     "(RadiusAddress).",
     "The 'Network Access Server' identifier to present to the RADIUS server, which identifies "
     "this RADIUS client, or empty to send the IP address as the identifier instead "
     "(RadiusAddress).",
     "El identificador de 'Network Access Server' que se presenta al servidor RADIUS y que "
     "identifica a este cliente RADIUS, o vacío para enviar en su lugar la dirección IP como "
     "identificador (RadiusAddress).",
     "L'identifiant « Network Access Server » présenté au serveur RADIUS, qui identifie ce client "
     "RADIUS, ou vide pour envoyer à la place l'adresse IP comme identifiant (RadiusAddress).",
     "O identificador de 'Network Access Server' apresentado ao servidor RADIUS, que identifica "
     "este cliente RADIUS, ou vazio para enviar em vez disso o endereço IP como identificador "
     "(RadiusAddress)."},
    {"intText_radius_nonsystemuser_param",
     "Erlaubt die RADIUS-Authentifizierung mit Benutzernamen, ohne dass der Benutzer auch dem "
     "Betriebssystem bekannt sein muss",
     "Enables the use of RADIUS username authentication without requiring that the user is also "
     "recognised by the OS",
     "Permite la autenticación RADIUS por nombre de usuario sin exigir que el sistema operativo "
     "también reconozca al usuario",
     "Permet l'authentification RADIUS par nom d'utilisateur sans exiger que l'utilisateur soit "
     "aussi reconnu par le système d'exploitation",
     "Permite a autenticação RADIUS por nome de usuário sem exigir que o usuário também seja "
     "reconhecido pelo sistema operativo"},
    {"intText_radius_normalizeusername_param",
     "Den Domänen-/Realm-Teil von Benutzernamen entfernen, bevor der RADIUS-Server angesprochen "
     "wird",
     "Strip the domain/realm component from usernames when contacting the RADIUS server",
     "Quitar el componente de dominio/realm de los nombres de usuario al contactar con el servidor "
     "RADIUS",
     "Supprimer la partie domaine/realm des noms d'utilisateur lors du contact avec le serveur "
     "RADIUS",
     "Remover o componente de domínio/realm dos nomes de usuário ao contactar o servidor RADIUS"},
    {"intText_radius_options_chap", "CHAP", "CHAP", "CHAP", "CHAP", "CHAP"},
    {"intText_radius_options_clientip", "Client-IP-Adresse:", "Client IP address:",
     "Dirección IP del cliente:", "Adresse IP du client :", "Endereço IP do cliente:"},
    {"intText_radius_options_clientipplace",
     "Leer lassen, um an eine beliebige lokale IP-Adresse zu binden",
     "Leave blank to bind to any local IP address",
     "Déjelo en blanco para vincular a cualquier dirección IP local",
     "Laisser vide pour se lier à n'importe quelle adresse IP locale",
     "Deixe em branco para vincular a qualquer endereço IP local"},
    {"intText_radius_options_expl_markup",
     "Richten Sie Korvane Lumaris ein, um Benutzer an einem externen RADIUS-Server zu "
     "authentifizieren.  Ausweichserver können als kommagetrennte Liste angegeben werden.",
     "Set up Korvane Lumaris to authenticate users against an external RADIUS server.  Fallback "
     "servers may be specified using a comma-separated list.",
     "Configure Korvane Lumaris para autenticar a los usuarios en un servidor RADIUS externo.  Se "
     "pueden indicar servidores de reserva en una lista separada por comas.",
     "Configurez Korvane Lumaris pour authentifier les utilisateurs auprès d'un serveur RADIUS "
     "externe.  Des serveurs de secours peuvent être indiqués dans une liste séparée par des "
     "virgules.",
     "Configure o Korvane Lumaris para autenticar usuários num servidor RADIUS externo.  "
     "Servidores de reserva podem ser indicados numa lista separada por vírgulas."},
    {"intText_radius_options_interval", "Paketabstand:", "Packet interval:",
     "Intervalo entre paquetes:", "Intervalle entre paquets :", "Intervalo entre pacotes:"},
    {"intText_radius_options_interval_expl",
     "Die Anzahl Sekunden zwischen dem Senden der einzelnen Anfragepakete.",
     "The number of seconds between sending each request packet.",
     "El número de segundos entre el envío de cada paquete de solicitud.",
     "Le nombre de secondes entre l'envoi de chaque paquet de requête.",
     "O número de segundos entre o envio de cada pacote de pedido."},
    {"intText_radius_options_packets", "Anzahl Pakete:", "No. of packets:", "N.º de paquetes:",
     "Nombre de paquets :", "N.º de pacotes:"},
    {"intText_radius_options_packets_expl",
     "Die Anzahl der Anfragepakete, die an den RADIUS-Server gesendet werden.",
     "The number of request packets to be sent to the RADIUS server.",
     "El número de paquetes de solicitud que se enviarán al servidor RADIUS.",
     "Le nombre de paquets de requête à envoyer au serveur RADIUS.",
     "O número de pacotes de pedido a enviar ao servidor RADIUS."},
    {"intText_radius_options_pap", "PAP", "PAP", "PAP", "PAP", "PAP"},
    {"intText_radius_options_prompt",
     "Eingabeaufforderung:", "Prompt:", "Solicitud:", "Invite :", "Pedido:"},
    {"intText_radius_options_promptexpl",
     "Die Eingabeaufforderung für verbindende Benutzer, oder leer lassen, wenn der RADIUS-Server "
     "ein leeres Kennwort annimmt.",
     "The text prompt to send to connecting users, or leave blank if the RADIUS server supports "
     "receiving an empty password.",
     "El texto de solicitud que se envía a los usuarios que se conectan, o déjelo en blanco si el "
     "servidor RADIUS admite recibir una contraseña vacía.",
     "Le texte d'invite envoyé aux utilisateurs qui se connectent, ou laisser vide si le serveur "
     "RADIUS accepte de recevoir un mot de passe vide.",
     "O texto de pedido enviado aos usuários que se conectam, ou deixe em branco se o servidor "
     "RADIUS aceitar receber uma senha vazia."},
    {"intText_radius_options_protocol", "Authentifizierungsprotokoll:", "Authentication protocol:",
     "Protocolo de autenticación:", "Protocole d'authentification :", "Protocolo de autenticação:"},
    {"intText_radius_options_protocolexpl",
     "Das zu verwendende Protokoll. CHAP ist möglicherweise sicherer, da nur Kennwort-Hashes "
     "übertragen werden. PAP ist breiter kompatibel, da verschlüsselte Kennwörter übertragen "
     "werden; der RADIUS-Server muss daher keine Klartext-Kennwörter speichern.",
     "The protocol to use. CHAP is potentially more secure, as only password hashes are "
     "transmitted. PAP is more widely compatible, since encrypted passwords are transmitted, which "
     "means the RADIUS server does not need to store plaintext passwords.",
     "El protocolo que se usará. CHAP es potencialmente más seguro, ya que solo se transmiten "
     "hashes de contraseñas. PAP es más compatible, ya que se transmiten contraseñas cifradas, por "
     "lo que el servidor RADIUS no necesita guardar contraseñas en texto sin cifrar.",
     "Le protocole à utiliser. CHAP est potentiellement plus sûr, car seuls des hachages de mots "
     "de passe sont transmis. PAP est plus largement compatible, car des mots de passe chiffrés "
     "sont transmis ; le serveur RADIUS n'a donc pas besoin de stocker des mots de passe en clair.",
     "O protocolo a usar. O CHAP é potencialmente mais seguro, pois só são transmitidos hashes de "
     "senhas. O PAP é mais compatível, pois são transmitidas senhas cifradas, o que significa que "
     "o servidor RADIUS não precisa de guardar senhas em texto simples."},
    {"intText_radius_options_secret", "RADIUS-Geheimnis:", "RADIUS secret:", "Secreto RADIUS:",
     "Secret RADIUS :", "Segredo RADIUS:"},
    {"intText_radius_options_secretplace", "Geheimnis als Text (Groß-/Kleinschreibung beachten)",
     "Secret as a case-sensitive text string",
     "Secreto como cadena de texto que distingue mayúsculas y minúsculas",
     "Secret sous forme de texte sensible à la casse",
     "Segredo como texto que distingue maiúsculas de minúsculas"},
    {"intText_radius_options_server", "RADIUS-Server:", "RADIUS server:", "Servidor RADIUS:",
     "Serveur RADIUS :", "Servidor RADIUS:"},
    {"intText_radius_options_serverplace", "IP-Adresse-oder-Hostname[:Port]",
     "IP-address-or-hostname[:port]", "dirección-IP-o-nombre-de-host[:puerto]",
     "adresse-IP-ou-nom-d'hôte[:port]", "endereço-IP-ou-nome-do-host[:porta]"},
    {"intText_radius_options_timeout",
     "Zeitlimit:", "Timeout:", "Tiempo de espera:", "Délai :", "Tempo limite:"},
    {"intText_radius_options_timeoutexpl",
     "Die Anzahl Sekunden, die mit Wiederholungen gewartet wird, bevor auf den nächsten "
     "RADIUS-Server ausgewichen wird. Für die beste Erfahrung sollte dieser Wert bei "
     "Ausweichservern oder bei einem konformen, nicht blockierenden RADIUS-Server auf etwa 5 s "
     "gesenkt werden.",
     "The number of seconds to wait with retries before falling back to the next RADIUS server. "
     "For best experience, this should be lowered to around 5s when using fallback RADIUS servers, "
     "or connecting to a compliant RADIUS server which does not block.",
     "El número de segundos de espera con reintentos antes de pasar al siguiente servidor RADIUS. "
     "Para una mejor experiencia, conviene bajarlo a unos 5 s al usar servidores RADIUS de reserva "
     "o al conectar con un servidor RADIUS conforme que no bloquea.",
     "Le nombre de secondes d'attente avec nouvelles tentatives avant de passer au serveur RADIUS "
     "suivant. Pour un meilleur résultat, il convient de le réduire à environ 5 s avec des "
     "serveurs RADIUS de secours, ou avec un serveur RADIUS conforme qui ne bloque pas.",
     "O número de segundos de espera com repetições antes de passar ao servidor RADIUS seguinte. "
     "Para uma melhor experiência, deve ser reduzido para cerca de 5 s ao usar servidores RADIUS "
     "de reserva ou ao ligar a um servidor RADIUS conforme que não bloqueia."},
    {"intText_radius_options_title", "Korvane Lumaris für RADIUS einrichten",
     "Set up Korvane Lumaris for RADIUS", "Configurar Korvane Lumaris para RADIUS",
     "Configurer Korvane Lumaris pour RADIUS", "Configurar o Korvane Lumaris para RADIUS"},
    {"intText_radius_optsec",
     "Benutzer müssen sich zusätzlich an einem RADIUS-Server authentifizieren.",
     "Users must additionally authenticate to a RADIUS server.",
     "Los usuarios deben autenticarse además en un servidor RADIUS.",
     "Les utilisateurs doivent en plus s'authentifier auprès d'un serveur RADIUS.",
     "Os usuários devem autenticar-se também num servidor RADIUS."},
    {"intText_radius_optsec_cfg", "Korvane Lumaris für RADIUS einrichten...",
     "Set up Korvane Lumaris for RADIUS...", "Configurar Korvane Lumaris para RADIUS...",
     "Configurer Korvane Lumaris pour RADIUS...", "Configurar o Korvane Lumaris para RADIUS..."},
    {"intText_radius_prompt_challenge",
     "RADIUS-Abfrage:", "RADIUS challenge:", "Desafío RADIUS:", "Défi RADIUS :", "Desafio RADIUS:"},
    {"intText_radius_prompt_param",
     "Die erste Eingabeaufforderung für verbindende Benutzer, oder leer, um dem RADIUS-Server "
     "zunächst ein leeres Kennwort zu senden",
     "The initial prompt to present to connecting users, or empty to send a blank password to the "
     "RADIUS server initially",
     "La solicitud inicial que se muestra a los usuarios que se conectan, o vacío para enviar "
     "primero una contraseña en blanco al servidor RADIUS",
     "L'invite initiale présentée aux utilisateurs qui se connectent, ou vide pour envoyer d'abord "
     "un mot de passe vide au serveur RADIUS",
     "O pedido inicial apresentado aos usuários que se conectam, ou vazio para enviar primeiro uma "
     "senha em branco ao servidor RADIUS"},
    {"intText_radius_prompt_password", "RADIUS-Kennwort:", "RADIUS password:", "Contraseña RADIUS:",
     "Mot de passe RADIUS :", "Senha RADIUS:"},
    {"intText_radius_prompt_username",
     "Benutzername:", "Username:", "Nombre de usuario:", "Nom d'utilisateur :", "Nome de usuário:"},
    {"intText_radius_request_packet_interval_param",
     "Der Abstand zwischen RADIUS-Anfragepaketen (in Sekunden)",
     "The interval between RADIUS request packets (in seconds)",
     "El intervalo entre paquetes de solicitud RADIUS (en segundos)",
     "L'intervalle entre les paquets de requête RADIUS (en secondes)",
     "O intervalo entre pacotes de pedido RADIUS (em segundos)"},
    {"intText_radius_request_packets_param", "Die Anzahl der zu sendenden RADIUS-Anfragepakete",
     "The number of RADIUS request packets to send",
     "El número de paquetes de solicitud RADIUS que se enviarán",
     "Le nombre de paquets de requête RADIUS à envoyer",
     "O número de pacotes de pedido RADIUS a enviar"},
    {"intText_radius_secret_param", "Das RADIUS-Geheimnis", "The RADIUS secret",
     "El secreto RADIUS", "Le secret RADIUS", "O segredo RADIUS"},
    {"intText_radius_server_param",
     "Der RADIUS-Server für die Authentifizierung (Host/IP-Adresse mit optionalem Port).  "
     "Ausweichserver können als kommagetrennte Liste angegeben werden.",
     "The RADIUS server to use for authentication (host/IP address with optional port).  Fallback "
     "servers can be specified using a comma-separated list.",
     "El servidor RADIUS que se usará para la autenticación (host/dirección IP con puerto "
     "opcional).  Se pueden indicar servidores de reserva en una lista separada por comas.",
     "Le serveur RADIUS à utiliser pour l'authentification (hôte/adresse IP avec port facultatif). "
     " Des serveurs de secours peuvent être indiqués dans une liste séparée par des virgules.",
     "O servidor RADIUS a usar para autenticação (host/endereço IP com porta opcional).  "
     "Servidores de reserva podem ser indicados numa lista separada por vírgulas."},
    {"intText_radius_timeout_param",
     "Die Wartezeit je RADIUS-Server; einige Wiederholungen werden gesendet, dann wird der Rest "
     "der Zeit gewartet, bevor auf den nächsten Server ausgewichen wird.",
     "The time spent waiting per RADIUS server; a few retries are sent, then the rest of the "
     "timeout interval is spent waiting before falling back to the next server.",
     "El tiempo de espera por servidor RADIUS; se envían algunos reintentos y el resto del "
     "intervalo se espera antes de pasar al siguiente servidor.",
     "Le temps d'attente par serveur RADIUS ; quelques nouvelles tentatives sont envoyées, puis le "
     "reste du délai est attendu avant de passer au serveur suivant.",
     "O tempo de espera por servidor RADIUS; são enviadas algumas repetições e o resto do "
     "intervalo é aguardado antes de passar ao servidor seguinte."},
};

}  // namespace

// Gives access to the table without registering it and without touching the call counter, so it
// can be used before or after registration. The count must point to a valid int, because it is
// written without a check. It is computed from the array itself and therefore follows when entries
// are added or removed; with the present table it is 44, a number that the catalogue test repeats
// and that has to be changed there as well.
const loc::CatalogueText* radiusMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  // The array turns into a pointer to its first entry here and loses its length, which is why the
  // count is handed out separately. The table has static storage: the pointer stays valid until
  // the program ends, the caller must not free it, and the entries can't be changed through it.
  return kMessages;
}

// Adds the table to Localize on the first call and only counts on later ones, so code that needs
// the texts can call it without knowing whether other code already has. The result is the number
// of this call: 1 tells the caller that it did the registration, 2 or more that an earlier call
// had already claimed it.
int registerRadiusTranslations() {
  // fetch_add returns the value from before the addition, so the 1 is added again to get this
  // call's own number: the first call reads 0 and gets 1, the second reads 1 and gets 2. Adding
  // and reading are one atomic step. With a separate increment and read, two threads could both
  // see 2, and then neither would register the table.
  int n = calls.fetch_add(1) + 1;
  // Exactly one call gets the number 1, so the catalogue is added once. The table is passed by
  // address together with its number of entries, and being static it outlives this call whatever
  // Localize does with the pointer. The size has to be taken from the array by name, as it is
  // here, since sizeof on a pointer to the entries would give a wrong count.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  // Returns the local number and not the counter, which another thread may have raised in the
  // meantime; otherwise the call that did the registration could report 2.
  return n;
}

}  // namespace intText
