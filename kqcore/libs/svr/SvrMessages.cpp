/*
 * Holds the server's user-visible texts in five languages and hands them out by key. One constant
 * table serves two roads: svrMessages gives out the raw rows with their number, while
 * svrMessageText looks a single key up through the shared loc::Localize instance. The lookup first
 * calls registerTranslations, which adds the table to Localize on the first call and from then on
 * only counts, so users of svrMessageText need no set-up. The table does not change after
 * compilation; the call counter is the one piece of state here that does.
 */
#include "kqcore/libs/svr/SvrMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace svr {

namespace {

// Keys in ascending byte order.
constexpr loc::CatalogueText kMessages[] = {
    {"svr_capture_fail_msg", "Der Desktop kann derzeit nicht angezeigt werden",
     "Cannot currently show the desktop", "No se puede mostrar el escritorio en este momento",
     "Impossible d'afficher le bureau pour le moment",
     "Não é possível mostrar a área de trabalho no momento"},
    {"svr_param_accept_cuttext",
     "Verbundenen Benutzern erlauben, Text aus der Zwischenablage auf diesem Gerät einzufügen.",
     "Allow connected users to paste clipboard text on this device.",
     "Permitir que los usuarios conectados peguen texto del portapapeles en este dispositivo.",
     "Autoriser les utilisateurs connectés à coller du texte du presse-papiers sur cet appareil.",
     "Permitir que usuários conectados colem texto da área de transferência neste "
     "dispositivo."},
    {"svr_param_accept_keyevents",
     "Verbundenen Benutzern erlauben, dieses Gerät mit der Tastatur zu steuern.",
     "Allow connected users to control this device using the keyboard.",
     "Permitir que los usuarios conectados controlen este dispositivo con el teclado.",
     "Autoriser les utilisateurs connectés à contrôler cet appareil avec le clavier.",
     "Permitir que usuários conectados controlem este dispositivo com o teclado."},
    {"svr_param_accept_pointerevents",
     "Verbundenen Benutzern erlauben, dieses Gerät mit der Maus zu steuern.",
     "Allow connected users to control this device using the mouse.",
     "Permitir que los usuarios conectados controlen este dispositivo con el ratón.",
     "Autoriser les utilisateurs connectés à contrôler cet appareil avec la souris.",
     "Permitir que usuários conectados controlem este dispositivo com o mouse."},
    {"svr_param_comparefb",
     "Pixel des Bildspeichers vergleichen, um unnötige Aktualisierungen zu vermeiden.",
     "Perform pixel comparison on framebuffer to reduce unnecessary updates.",
     "Comparar los píxeles del búfer de imagen para reducir las actualizaciones innecesarias.",
     "Comparer les pixels du tampon d'image pour réduire les mises à jour inutiles.",
     "Comparar os pixels do framebuffer para reduzir atualizações desnecessárias."},
    {"svr_param_ipclientaddresses",
     "Verbindungen nach IP-Adresse filtern, um bestimmte Geräte zuzulassen, abzufragen oder "
     "abzuweisen, oder +, um Verbindungen von allen zuzulassen.",
     "Filter connections by IP address to allow, query, or reject particular devices, or + to "
     "allow connections from all.",
     "Filtrar conexiones por dirección IP para permitir, consultar o rechazar dispositivos "
     "concretos, o + para permitir conexiones de todos.",
     "Filtrer les connexions par adresse IP pour autoriser, interroger ou refuser certains "
     "appareils, ou + pour autoriser les connexions de tous.",
     "Filtrar conexões por endereço IP para permitir, consultar ou rejeitar dispositivos "
     "específicos, ou + para permitir conexões de todos."},
    {"svr_param_remapkeys",
     "Tastaturtasten zuordnen oder tauschen. Geben Sie eine kommagetrennte Liste "
     "hexadezimaler Keysyms an, mit 0x als Präfix und getrennt durch -> (zuordnen) oder <> "
     "(tauschen).",
     "Map or swap keyboard keys. Specify a comma-separated list of hexadecimal keysyms, "
     "prefixed by 0x and separated by -> (to map) or <> (to swap).",
     "Asignar o intercambiar teclas. Especifique una lista separada por comas de keysyms "
     "hexadecimales, con el prefijo 0x y separados por -> (asignar) o <> (intercambiar).",
     "Mapper ou permuter des touches. Indiquez une liste de keysyms hexadécimaux séparés par "
     "des virgules, préfixés par 0x et séparés par -> (mapper) ou <> (permuter).",
     "Mapear ou trocar teclas. Especifique uma lista separada por vírgulas de keysyms "
     "hexadecimais, com o prefixo 0x e separados por -> (mapear) ou <> (trocar)."},
    {"svr_param_sconn_alwaysshared",
     "Legt zusammen mit NeverShared und der Einstellung des sich verbindenden Benutzers fest, "
     "ob mehrere gleichzeitig verbundene Benutzer zulässig sind.",
     "Determine whether multiple simultaneous connected users are allowed, in conjunction with "
     "NeverShared and the connecting user's preference.",
     "Determina si se permiten varios usuarios conectados a la vez, junto con NeverShared y la "
     "preferencia del usuario que se conecta.",
     "Détermine si plusieurs utilisateurs connectés simultanément sont autorisés, en "
     "combinaison avec NeverShared et la préférence de l'utilisateur qui se connecte.",
     "Determina se vários usuários conectados simultaneamente são permitidos, em conjunto com "
     "NeverShared e a preferência do usuário que se conecta."},
    {"svr_param_sconn_authtimeout",
     "Die Anzahl der Sekunden, die sich verbindende Benutzer zur Authentifizierung erhalten.",
     "The number of seconds to give connecting users time to authenticate.",
     "El número de segundos que tienen los usuarios que se conectan para autenticarse.",
     "Le nombre de secondes accordées aux utilisateurs qui se connectent pour s'authentifier.",
     "O número de segundos que os usuários que se conectam têm para se autenticar."},
    {"svr_param_sconn_conntimeout",
     "Die maximale Dauer einer Verbindung in Sekunden, oder 0 für kein Zeitlimit.",
     "The maximum number of seconds a connection may last, or 0 for no timeout.",
     "El número máximo de segundos que puede durar una conexión, o 0 para no fijar ningún "
     "límite.",
     "La durée maximale d'une connexion en secondes, ou 0 pour aucun délai.",
     "O número máximo de segundos que uma conexão pode durar, ou 0 para nenhum limite."},
    {"svr_param_sconn_disconnectclients",
     "Wenn nur ein verbundener Benutzer gleichzeitig zulässig ist, legt fest, ob dies der "
     "erste (False) oder der letzte (True) verbundene Benutzer ist.",
     "When only one connected user at a time is allowed, determine whether that is the first "
     "(False) or last (True) connected user.",
     "Cuando solo se permite un usuario conectado a la vez, determina si es el primero (False) "
     "o el último (True) usuario conectado.",
     "Lorsqu'un seul utilisateur connecté à la fois est autorisé, détermine s'il s'agit du "
     "premier (False) ou du dernier (True) utilisateur connecté.",
     "Quando apenas um usuário conectado por vez é permitido, determina se é o primeiro (False) "
     "ou o último (True) usuário conectado."},
    {"svr_param_sconn_idletimeout",
     "Die Anzahl der Sekunden, nach denen inaktive Benutzer getrennt werden, oder 0 für kein "
     "Zeitlimit.",
     "The number of seconds to wait before disconnecting idle users, or 0 to set no timeout.",
     "El número de segundos de espera antes de desconectar a los usuarios inactivos, o 0 para "
     "no fijar ningún límite.",
     "Le nombre de secondes d'attente avant de déconnecter les utilisateurs inactifs, ou 0 "
     "pour aucun délai.",
     "O número de segundos de espera antes de desconectar usuários inativos, ou 0 para nenhum "
     "limite."},
    {"svr_param_sconn_nevershared",
     "Legt zusammen mit AlwaysShared und der Einstellung des sich verbindenden Benutzers fest, "
     "ob mehrere gleichzeitig verbundene Benutzer zulässig sind.",
     "Determine whether multiple simultaneous connected users are allowed, in conjunction with "
     "AlwaysShared and the connecting user's preference.",
     "Determina si se permiten varios usuarios conectados a la vez, junto con AlwaysShared y la "
     "preferencia del usuario que se conecta.",
     "Détermine si plusieurs utilisateurs connectés simultanément sont autorisés, en "
     "combinaison avec AlwaysShared et la préférence de l'utilisateur qui se connecte.",
     "Determina se vários usuários conectados simultaneamente são permitidos, em conjunto com "
     "AlwaysShared e a preferência do usuário que se conecta."},
    {"svr_param_sconn_serverpreferredencoding",
     "Geben Sie 'Viewer' an, um die Kodierung zu verwenden, die der verbundene Benutzer "
     "bevorzugt, oder eine bestimmte Kodierung, um sie zu ersetzen.",
     "Specify 'Viewer' to use the connected user's encoding preference, or a particular encoding "
     "to override it.",
     "Especifique 'Viewer' para usar la codificación preferida del usuario conectado, o una "
     "codificación concreta para sustituirla.",
     "Indiquez 'Viewer' pour utiliser l'encodage préféré de l'utilisateur connecté, ou un "
     "encodage particulier pour le remplacer.",
     "Especifique 'Viewer' para usar a codificação preferida do usuário conectado, ou uma "
     "codificação específica para substituí-la."},
    {"svr_param_send_cuttext",
     "Text aus der Zwischenablage dieses Geräts übertragen, damit verbundene Benutzer ihn auf "
     "ihren eigenen Geräten einfügen können.",
     "Transfer clipboard text from this device so that connected users can paste it on their "
     "own devices.",
     "Transferir el texto del portapapeles de este dispositivo para que los usuarios conectados "
     "puedan pegarlo en sus propios dispositivos.",
     "Transférer le texte du presse-papiers de cet appareil pour que les utilisateurs connectés "
     "puissent le coller sur leurs propres appareils.",
     "Transferir o texto da área de transferência deste dispositivo para que usuários "
     "conectados possam colá-lo em seus próprios dispositivos."},
    {"svr_param_ssecurityfactory_auth",
     "Die Authentifizierungsverfahren für eingehende Verbindungen (SingleSignOn | SystemAuth | "
     "TvqAuth | Certificate | Radius | InteractiveSystemAuth) oder None, um den Kennwortschutz "
     "auszuschalten (nur direkte Verbindungen, nicht empfohlen).",
     "The authentication scheme(s) to offer for incoming connections (SingleSignOn | SystemAuth | "
     "TvqAuth | Certificate | Radius | InteractiveSystemAuth), or None to turn off password "
     "protection (direct connections only, and not recommended).",
     "Los esquemas de autenticación que se ofrecen a las conexiones entrantes (SingleSignOn | "
     "SystemAuth | TvqAuth | Certificate | Radius | InteractiveSystemAuth), o None para desactivar "
     "la protección por contraseña (solo conexiones directas; no recomendado).",
     "Le ou les schémas d'authentification proposés aux connexions entrantes (SingleSignOn | "
     "SystemAuth | TvqAuth | Certificate | Radius | InteractiveSystemAuth), ou None pour "
     "désactiver la protection par mot de passe (connexions directes uniquement, déconseillé).",
     "Os esquemas de autenticação oferecidos às conexões de entrada (SingleSignOn | SystemAuth | "
     "TvqAuth | Certificate | Radius | InteractiveSystemAuth), ou None para desativar a proteção "
     "por senha (somente conexões diretas; não recomendado)."},
    {"svr_param_ssecurityfactory_enc",
     "Die Verschlüsselungsstufe für eingehende Verbindungen (AlwaysMaximum | AlwaysOn | PreferOn | "
     "PreferOff) oder AlwaysOff, um die Verschlüsselung auszuschalten (nur direkte Verbindungen, "
     "nicht empfohlen).",
     "The level of encryption to offer for incoming connections (AlwaysMaximum | AlwaysOn | "
     "PreferOn | PreferOff), or AlwaysOff to turn off encryption (direct connections only, and not "
     "recommended).",
     "El nivel de cifrado que se ofrece a las conexiones entrantes (AlwaysMaximum | AlwaysOn | "
     "PreferOn | PreferOff), o AlwaysOff para desactivar el cifrado (solo conexiones directas; no "
     "recomendado).",
     "Le niveau de chiffrement proposé aux connexions entrantes (AlwaysMaximum | AlwaysOn | "
     "PreferOn | PreferOff), ou AlwaysOff pour désactiver le chiffrement (connexions directes "
     "uniquement, déconseillé).",
     "O nível de criptografia oferecido às conexões de entrada (AlwaysMaximum | AlwaysOn | "
     "PreferOn | PreferOff), ou AlwaysOff para desativar a criptografia (somente conexões diretas; "
     "não recomendado)."},
    {"svr_param_ssecurityfactory_revsectypes",
     "Die älteren Sicherheitsverfahren für Rückverbindungen oder \"<auto>\", um sie anhand des "
     "Parameters Encryption zu bestimmen.",
     "The legacy security scheme(s) to offer for reverse connections, or \"<auto>\" to determine "
     "using the Encryption parameter.",
     "Los esquemas de seguridad heredados que se ofrecen a las conexiones inversas, o \"<auto>\" "
     "para determinarlos con el parámetro Encryption.",
     "Le ou les anciens schémas de sécurité proposés aux connexions inverses, ou \"<auto>\" pour "
     "les déterminer à l'aide du paramètre Encryption.",
     "Os esquemas de segurança legados oferecidos às conexões reversas, ou \"<auto>\" para "
     "determiná-los pelo parâmetro Encryption."},
    {"svr_param_ssecurityfactory_sectypes",
     "Die älteren Sicherheitsverfahren für eingehende Verbindungen mit RFB-Protokollversion 3 oder "
     "4 oder \"<auto>\", um sie anhand der Parameter Encryption und Authentication zu bestimmen.",
     "The legacy security scheme(s) to offer for incoming RFB protocol version 3 or 4 connections, "
     "or \"<auto>\" to determine using the Encryption and Authentication parameters.",
     "Los esquemas de seguridad heredados que se ofrecen a las conexiones entrantes con la versión "
     "3 o 4 del protocolo RFB, o \"<auto>\" para determinarlos con los parámetros Encryption y "
     "Authentication.",
     "Le ou les anciens schémas de sécurité proposés aux connexions entrantes en version 3 ou 4 du "
     "protocole RFB, ou \"<auto>\" pour les déterminer à l'aide des paramètres Encryption et "
     "Authentication.",
     "Os esquemas de segurança legados oferecidos às conexões de entrada com a versão 3 ou 4 do "
     "protocolo RFB, ou \"<auto>\" para determiná-los pelos parâmetros Encryption e "
     "Authentication."},
    {"svr_sauthentication_custom", "Benutzerdefiniert", "Custom", "Personalizado", "Personnalisé",
     "Personalizado"},
    {"svr_sauthentication_desc_interactivesystem",
     "Verbindende Benutzer sollten bei Aufforderung ihren %1$S-Benutzernamen und danach alle "
     "weiteren angeforderten Systemanmeldedaten eingeben.",
     "When prompted, connecting users should enter their %1$S user name followed by any additional "
     "requested system credentials.",
     "Cuando se les solicite, los usuarios que se conectan deben introducir su nombre de usuario "
     "de %1$S y después las demás credenciales del sistema que se pidan.",
     "Lorsqu'ils y sont invités, les utilisateurs qui se connectent doivent saisir leur nom "
     "d'utilisateur %1$S, puis les autres informations d'identification système demandées.",
     "Quando solicitado, os usuários que se conectam devem digitar seu nome de usuário do %1$S e, "
     "em seguida, as demais credenciais do sistema solicitadas."},
    {"svr_sauthentication_desc_none",
     "Korvane Lumaris ist nicht kennwortgeschützt. Dies wird NICHT empfohlen.",
     "Korvane Lumaris is not password-protected. This is NOT recommended.",
     "Korvane Lumaris no está protegido por contraseña. NO se recomienda.",
     "Korvane Lumaris n'est pas protégé par mot de passe. Ceci n'est PAS recommandé.",
     "Korvane Lumaris não está protegido por senha. Isso NÃO é recomendado."},
    {"svr_sauthentication_desc_public_key",
     "Verbindende Benutzer sollten unbemerkt über ein eigenes Zertifikat authentifiziert werden, "
     "entweder auf einer Smartcard oder in einem Speicher auf dem verbindenden Gerät.",
     "Connecting users should be transparently authenticated by a certificate they own, either on "
     "a smartcard or in a store on the connecting device.",
     "Los usuarios que se conectan deben autenticarse de forma transparente con un certificado "
     "propio, en una tarjeta inteligente o en un almacén del dispositivo que se conecta.",
     "Les utilisateurs qui se connectent doivent être authentifiés de façon transparente par un "
     "certificat qui leur appartient, sur une carte à puce ou dans un magasin de l'appareil qui se "
     "connecte.",
     "Os usuários que se conectam devem ser autenticados de forma transparente por um certificado "
     "próprio, em um cartão inteligente ou em um repositório do dispositivo que se conecta."},
    {"svr_sauthentication_desc_single_sign_on",
     "Verbindende Benutzer sollten automatisch durch sichere Netzwerkdienste authentifiziert "
     "werden.",
     "Connecting users should be automatically authenticated by secure network services.",
     "Los usuarios que se conectan deben autenticarse automáticamente mediante servicios de red "
     "seguros.",
     "Les utilisateurs qui se connectent doivent être authentifiés automatiquement par des "
     "services réseau sécurisés.",
     "Os usuários que se conectam devem ser autenticados automaticamente por serviços de rede "
     "seguros."},
    {"svr_sauthentication_desc_system_duo",
     "Verbindende Benutzer sollten bei Aufforderung ihren %1$S-Benutzernamen und ihr Kennwort "
     "eingeben und sich dann mit ihrem Duo-Gerät authentifizieren.",
     "When prompted, connecting users should enter their %1$S user name and password, then "
     "authenticate using their Duo device.",
     "Cuando se les solicite, los usuarios que se conectan deben introducir su nombre de usuario y "
     "contraseña de %1$S y después autenticarse con su dispositivo Duo.",
     "Lorsqu'ils y sont invités, les utilisateurs qui se connectent doivent saisir leur nom "
     "d'utilisateur et leur mot de passe %1$S, puis s'authentifier avec leur appareil Duo.",
     "Quando solicitado, os usuários que se conectam devem digitar seu nome de usuário e senha do "
     "%1$S e, em seguida, autenticar-se com seu dispositivo Duo."},
    {"svr_sauthentication_desc_system_password",
     "Verbindende Benutzer sollten bei Aufforderung ihren %1$S-Benutzernamen und ihr Kennwort "
     "eingeben.",
     "When prompted, connecting users should enter their %1$S user name and password.",
     "Cuando se les solicite, los usuarios que se conectan deben introducir su nombre de usuario y "
     "contraseña de %1$S.",
     "Lorsqu'ils y sont invités, les utilisateurs qui se connectent doivent saisir leur nom "
     "d'utilisateur et leur mot de passe %1$S.",
     "Quando solicitado, os usuários que se conectam devem digitar seu nome de usuário e senha do "
     "%1$S."},
    {"svr_sauthentication_desc_system_radius",
     "Verbindende Benutzer sollten bei Aufforderung ihren %1$S-Benutzernamen und ihr Kennwort "
     "eingeben und sich dann bei einem RADIUS-Server authentifizieren.",
     "When prompted, connecting users should enter their %1$S user name and password, then "
     "authenticate to a RADIUS server.",
     "Cuando se les solicite, los usuarios que se conectan deben introducir su nombre de usuario y "
     "contraseña de %1$S y después autenticarse en un servidor RADIUS.",
     "Lorsqu'ils y sont invités, les utilisateurs qui se connectent doivent saisir leur nom "
     "d'utilisateur et leur mot de passe %1$S, puis s'authentifier auprès d'un serveur RADIUS.",
     "Quando solicitado, os usuários que se conectam devem digitar seu nome de usuário e senha do "
     "%1$S e, em seguida, autenticar-se em um servidor RADIUS."},
    {"svr_sauthentication_desc_system_securid",
     "Verbindende Benutzer sollten bei Aufforderung ihren %1$S-Benutzernamen und ihr Kennwort "
     "eingeben und sich dann mit ihrem RSA SecurID®-Token authentifizieren.",
     "When prompted, connecting users should enter their %1$S user name and password, then "
     "authenticate using their RSA SecurID® token.",
     "Cuando se les solicite, los usuarios que se conectan deben introducir su nombre de usuario y "
     "contraseña de %1$S y después autenticarse con su token RSA SecurID®.",
     "Lorsqu'ils y sont invités, les utilisateurs qui se connectent doivent saisir leur nom "
     "d'utilisateur et leur mot de passe %1$S, puis s'authentifier avec leur jeton RSA SecurID®.",
     "Quando solicitado, os usuários que se conectam devem digitar seu nome de usuário e senha do "
     "%1$S e, em seguida, autenticar-se com seu token RSA SecurID®."},
    {"svr_sauthentication_desc_tvq_password",
     "Verbindende Benutzer sollten bei Aufforderung das TVQ-Kennwort eingeben.",
     "When prompted, connecting users should enter the TVQ password.",
     "Cuando se les solicite, los usuarios que se conectan deben introducir la contraseña TVQ.",
     "Lorsqu'ils y sont invités, les utilisateurs qui se connectent doivent saisir le mot de passe "
     "TVQ.",
     "Quando solicitado, os usuários que se conectam devem digitar a senha TVQ."},
    {"svr_sauthentication_duo", "Duo-Authentifizierung", "Duo authentication", "Autenticación Duo",
     "Authentification Duo", "Autenticação Duo"},
    {"svr_sauthentication_interactivesystem", "Interaktive %1$S-Authentifizierung",
     "Interactive %1$S authentication", "Autenticación interactiva de %1$S",
     "Authentification %1$S interactive", "Autenticação interativa do %1$S"},
    {"svr_sauthentication_none", "Keine", "None", "Ninguna", "Aucune", "Nenhuma"},
    {"svr_sauthentication_public_key", "Smartcard/Zertifikatspeicher",
     "Smartcard/certificate store", "Tarjeta inteligente/almacén de certificados",
     "Carte à puce/magasin de certificats", "Cartão inteligente/repositório de certificados"},
    {"svr_sauthentication_radius", "RADIUS-Authentifizierung", "RADIUS authentication",
     "Autenticación RADIUS", "Authentification RADIUS", "Autenticação RADIUS"},
    {"svr_sauthentication_securid", "RSA SecurID®-Authentifizierung", "RSA SecurID® authentication",
     "Autenticación RSA SecurID®", "Authentification RSA SecurID®", "Autenticação RSA SecurID®"},
    {"svr_sauthentication_single_sign_on", "Einmalige Anmeldung", "Single sign-on",
     "Inicio de sesión único", "Authentification unique", "Logon único"},
    {"svr_sauthentication_system_password", "%1$S-Kennwort", "%1$S password", "Contraseña de %1$S",
     "Mot de passe %1$S", "Senha do %1$S"},
    {"svr_sauthentication_tvq_password", "TVQ-Gerätekennwort", "TVQ Device Password",
     "Contraseña de dispositivo TVQ", "Mot de passe d'appareil TVQ", "Senha do dispositivo TVQ"},
    {"svr_sconn_close_auth_timeout", "Die Zeit für die Authentifizierung ist abgelaufen.",
     "The authentication period has timed out.", "Se ha agotado el tiempo de autenticación.",
     "Le délai d'authentification a expiré.", "O tempo para autenticação expirou."},
    {"svr_sconn_close_conn_timeout", "Die Zeit für diese Verbindung ist abgelaufen.",
     "This connection has timed out.", "Esta conexión ha caducado.", "Cette connexion a expiré.",
     "Esta conexão expirou."},
    {"svr_sconn_close_idle_timeout", "Diese Verbindung wurde wegen Inaktivität beendet.",
     "This connection has timed out through inactivity.",
     "Esta conexión ha caducado por inactividad.",
     "Cette connexion a expiré pour cause d'inactivité.", "Esta conexão expirou por inatividade."},
    {"svr_sconn_close_unauthenticated_limit",
     "Zu viele Verbindungen warten auf die Authentifizierung.",
     "Too many connections are waiting to authenticate.",
     "Hay demasiadas conexiones esperando la autenticación.",
     "Trop de connexions attendent d'être authentifiées.",
     "Há conexões demais aguardando autenticação."},
    {"svr_sconn_non_shared", "Nicht gemeinsame Verbindung angefordert",
     "Non-shared connection requested", "Se ha solicitado una conexión no compartida",
     "Connexion non partagée demandée", "Conexão não compartilhada solicitada"},
    {"svr_sconn_queryconnect_reject",
     "Verbindung vom Benutzer des Korvane Lumaris-Computers abgelehnt.",
     "Connection rejected by Korvane Lumaris computer user.",
     "Conexión rechazada por el usuario del equipo de Korvane Lumaris.",
     "Connexion refusée par l'utilisateur de l'ordinateur Korvane Lumaris.",
     "Conexão rejeitada pelo usuário do computador Korvane Lumaris."},
    {"svr_sconn_queryconnect_timeout",
     "Der Benutzer des Korvane Lumaris-Computers hat nicht auf die Verbindungsanfrage reagiert.",
     "The Korvane Lumaris computer user did not respond to the connection request.",
     "El usuario del equipo de Korvane Lumaris no ha respondido a la solicitud de conexión.",
     "L'utilisateur de l'ordinateur Korvane Lumaris n'a pas répondu à la demande de connexion.",
     "O usuário do computador Korvane Lumaris não respondeu à solicitação de conexão."},
    {"svr_sconn_queryconnect_unavailable",
     "Niemand ist verfügbar, um die Verbindungsanfrage anzunehmen.",
     "Nobody is available to accept the connection request.",
     "No hay nadie disponible para aceptar la solicitud de conexión.",
     "Personne n'est disponible pour accepter la demande de connexion.",
     "Não há ninguém disponível para aceitar a solicitação de conexão."},
    {"svr_sconn_server_in_use", "Korvane Lumaris wird bereits verwendet",
     "Korvane Lumaris is already in use", "Korvane Lumaris ya está en uso",
     "Korvane Lumaris est déjà utilisé", "Korvane Lumaris já está em uso"},
    {"svr_sencryption_always_maximum", "Immer maximal", "Always maximum", "Siempre máximo",
     "Toujours maximal", "Sempre máxima"},
    {"svr_sencryption_always_maximum_display", "Immer maximal (256-Bit-AES)",
     "Always maximum (256-bit AES)", "Siempre máximo (AES de 256 bits)",
     "Toujours maximal (AES 256 bits)", "Sempre máxima (AES de 256 bits)"},
    {"svr_sencryption_always_off", "Immer aus", "Always off", "Siempre desactivado",
     "Toujours désactivé", "Sempre desativada"},
    {"svr_sencryption_always_on", "Immer ein", "Always on", "Siempre activado", "Toujours activé",
     "Sempre ativada"},
    {"svr_sencryption_always_on_display", "Immer ein (mindestens 128-Bit-AES)",
     "Always on (at least 128-bit AES)", "Siempre activado (AES de 128 bits como mínimo)",
     "Toujours activé (AES 128 bits au minimum)", "Sempre ativada (AES de no mínimo 128 bits)"},
    {"svr_sencryption_custom_display", "Benutzerdefiniert", "Custom", "Personalizado",
     "Personnalisé", "Personalizado"},
    {"svr_sencryption_prefer_off", "Bevorzugt aus", "Prefer off", "Preferiblemente desactivado",
     "De préférence désactivé", "Preferencialmente desativada"},
    {"svr_sencryption_prefer_on", "Bevorzugt ein", "Prefer on", "Preferiblemente activado",
     "De préférence activé", "Preferencialmente ativada"},
    {"svr_server_app_name_r", "Korvane® Lumaris", "Korvane® Lumaris", "Korvane® Lumaris",
     "Korvane® Lumaris", "Korvane® Lumaris"},
    {"svr_server_exit", "Korvane Lumaris wurde beendet", "Korvane Lumaris exited",
     "Korvane Lumaris se ha cerrado", "Korvane Lumaris s'est arrêté",
     "Korvane Lumaris foi encerrado"},
};

// The number of registerTranslations calls so far, including those that svrMessageText makes for
// its lookups; nothing sets it back. Zero means that no one has yet asked for the table to be
// added. It is atomic so that threads calling at the same time get different numbers and just one
// of them gets 1. Both it and kMessages are initialised at compile time, so a static initialiser
// in another source file can already ask for a text, whatever order the files are initialised in.
std::atomic<int> calls{0};

}  // namespace

// Gives direct access to all rows without touching Localize or the call counter. A row is the key
// followed by the German, English, Spanish, French and Portuguese text. The columns are told apart
// by position alone, so two swapped texts would compile and show up in the wrong language. For the
// key order, a key goes before a longer one that begins with it, as svr_sencryption_always_on
// before svr_sencryption_always_on_display, and svr_sauthentication_desc_tvq_password goes before
// svr_sauthentication_duo because 'e' is below 'u'. `count` is written without a check, so it must
// point to an int.
const loc::CatalogueText* svrMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  // Points to the table itself, not a copy: the caller must not free it, and it stays good until
  // the process ends. Valid indexes run from 0 to *count - 1. No empty row marks the end, so the
  // count is the only way to know where to stop. It is worked out from the array's size, so a new
  // row is included here and in registerTranslations with no number to update.
  return kMessages;
}

// Looks up one text by key. There is no language argument: which of the five columns is used is
// left to Localize, as is the result for a key that it does not know. Some texts contain the
// placeholder %1$S, for example "%1$S password" under svr_sauthentication_system_password. No
// value for it is taken or passed on here, so filling it in is up to the code that uses the text.
const char* svrMessageText(const char* key) {
  // Done before each lookup instead of once at start-up, so the first text asked for is found
  // whatever part of the program asks first. Without it, a key requested before anyone had
  // registered would be looked up with this table absent. After the first time it costs one atomic
  // addition. It also moves the counter: after two lookups and nothing else, a direct call to
  // registerTranslations returns 3.
  registerTranslations();
  // The path and __LINE__ given to Localize are those of this statement, not of the caller. Each
  // request made through this function therefore carries the same source position, and only the
  // key tells one from another.
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__, false);
}

// Adds the table to Localize once per process and returns the running number of the call. The
// first call adds it and returns 1; the second returns 2 and adds nothing, and so on. A result of
// 1 thus tells the caller that its own call did the adding. Calling it again is harmless, which is
// what lets svrMessageText do so each time.
int registerTranslations() {
  // fetch_add returns the value from before the addition, so 1 is added to get this call's own
  // number: the first call takes out 0 and gets n = 1. Reading and raising the counter must stay
  // one step. With a separate load and store, two threads could both read 0 and both add the
  // table.
  int n = calls.fetch_add(1) + 1;
  // Tests this call's own number and not `calls`, which another thread may have raised in the
  // meantime; then even the first caller could read 2 and the table would not be added at all. The
  // rows have static storage, so the pointer passed on stays good whether Localize copies them or
  // keeps referring to them.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  // The local number again, so that callers running at the same time each get a different result.
  return n;
}

}  // namespace svr
