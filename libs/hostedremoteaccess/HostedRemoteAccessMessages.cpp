/*
 * Holds the texts this library shows to users in five languages and hands them to the process-wide
 * localizer. Each row is a key followed by its German, English, Spanish, French and Portuguese
 * text. An initializer at namespace scope registers the table at program start, and other code may
 * ask for it again through the same function. A shared counter lets only the first call add the
 * table, so the two ways cannot add it twice. The table can also be read directly, without going
 * through the localizer.
 */
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace hostedremoteaccess {

namespace {

// Counts the calls of registerHostedRemoteAccessMessages. Its initial value is a constant, so it
// is set before any initializer that runs code. That matters because another source file's
// initializer may register the messages before this file's own initializers have run; a counter
// set up later could lose that call and add the table again.
std::atomic<int> calls{0};

// Ascending byte order of the keys. "hostedremoteaccess_vessin_starting" is
// English only.
const loc::CatalogueText kMessages[] = {
    {"hostedremoteaccess_browser_deviceDetails", "Gerätedetails", "Device details",
     "Detalles del dispositivo", "Détails de l'appareil", "Detalhes do dispositivo"},
    {"hostedremoteaccess_browser_team", "Team", "Team", "Equipo", "Équipe", "Equipe"},
    {"hostedremoteaccess_browser_team_name", "Team: %S", "Team: %S", "Equipo: %S", "Équipe : %S",
     "Equipe: %S"},
    {"hostedremoteaccess_clnt_no_netwk", "Es ist keine Netzwerkverbindung verfügbar.",
     "No network connection is available.", "No hay ninguna conexión de red disponible.",
     "Aucune connexion réseau n'est disponible.", "Nenhuma conexão de rede está disponível."},
    {"hostedremoteaccess_clnt_proxy_auth_incorrect",
     "Der Benutzername oder das Kennwort für den Proxy ist falsch.",
     "The proxy username or password is incorrect.",
     "El nombre de usuario o la contraseña del proxy no son correctos.",
     "Le nom d'utilisateur ou le mot de passe du proxy est incorrect.",
     "O nome de usuário ou a senha do proxy está incorreto."},
    {"hostedremoteaccess_clnt_proxy_auth_reqd",
     "Der Proxy verlangt einen Benutzernamen und ein Kennwort.",
     "The proxy requires a username and password.",
     "El proxy requiere un nombre de usuario y una contraseña.",
     "Le proxy exige un nom d'utilisateur et un mot de passe.",
     "O proxy exige um nome de usuário e uma senha."},
    {"hostedremoteaccess_clnt_proxy_general",
     "Der eingerichtete Proxy konnte nicht für die Verbindung mit den Korvane-Diensten verwendet "
     "werden.",
     "The configured proxy could not be used to contact Korvane services.",
     "No se pudo usar el proxy configurado para contactar con los servicios de Korvane.",
     "Le proxy configuré n'a pas pu être utilisé pour contacter les services Korvane.",
     "Não foi possível usar o proxy configurado para contatar os serviços Korvane."},
    {"hostedremoteaccess_clnt_proxy_permissions",
     "Der Proxy hat die Verbindung mit den Korvane-Diensten verweigert.",
     "The proxy refused to connect to Korvane services.",
     "El proxy se negó a conectarse a los servicios de Korvane.",
     "Le proxy a refusé de se connecter aux services Korvane.",
     "O proxy recusou-se a conectar aos serviços Korvane."},
    {"hostedremoteaccess_clnt_proxy_reconfigure_diff",
     "Ändern Sie die Proxy-Einstellungen oder verwenden Sie einen anderen Proxy.",
     "Change the proxy settings, or use a different proxy.",
     "Cambie la configuración del proxy o use otro proxy.",
     "Modifiez les paramètres du proxy ou utilisez un autre proxy.",
     "Altere as configurações do proxy ou use outro proxy."},
    {"hostedremoteaccess_clnt_proxy_reconfigure_link", "Proxy-Einstellungen", "Proxy settings",
     "Configuración del proxy", "Paramètres du proxy", "Configurações do proxy"},
    {"hostedremoteaccess_cloudstatus_usage",
     "Den Status der Cloud-Konnektivität dieses Geräts im JSON-Format abrufen.",
     "Fetch the cloud connectivity status of this device in JSON form.",
     "Obtener el estado de la conectividad en la nube de este dispositivo en formato JSON.",
     "Obtenir l'état de la connectivité cloud de cet appareil au format JSON.",
     "Obter o status de conectividade na nuvem deste dispositivo em formato JSON."},
    {"hostedremoteaccess_conn_err_access_denied",
     "Der Zugriff auf diesen Computer wurde verweigert.", "Access to this computer was denied.",
     "Se denegó el acceso a este equipo.", "L'accès à cet ordinateur a été refusé.",
     "O acesso a este computador foi negado."},
    {"hostedremoteaccess_conn_err_limit_reached",
     "Die Verbindungsgrenze Ihres Abonnements ist erreicht.",
     "The connection limit of your subscription has been reached.",
     "Se ha alcanzado el límite de conexiones de su suscripción.",
     "La limite de connexions de votre abonnement est atteinte.",
     "O limite de conexões da sua assinatura foi atingido."},
    {"hostedremoteaccess_conn_err_network", "Ein Netzwerkfehler hat die Verbindung verhindert.",
     "A networking error prevented the connection.", "Un error de red impidió la conexión.",
     "Une erreur réseau a empêché la connexion.", "Um erro de rede impediu a conexão."},
    {"hostedremoteaccess_conn_err_no_relay",
     "Für diese Verbindung ist kein Relay-Server verfügbar.",
     "No relay server is available for this connection.",
     "No hay ningún servidor de retransmisión disponible para esta conexión.",
     "Aucun serveur relais n'est disponible pour cette connexion.",
     "Nenhum servidor de retransmissão está disponível para esta conexão."},
    {"hostedremoteaccess_conn_err_no_server",
     "Der Computer wurde nicht gefunden. Möglicherweise ist er offline.",
     "The computer could not be found. It may be offline.",
     "No se encontró el equipo. Es posible que esté desconectado.",
     "L'ordinateur est introuvable. Il est peut-être hors ligne.",
     "O computador não foi encontrado. Talvez esteja offline."},
    {"hostedremoteaccess_conn_err_not_listening",
     "Korvane Lumaris wartet derzeit nicht auf Cloud-Verbindungen.",
     "Korvane Lumaris is not currently listening for cloud connections.",
     "Korvane Lumaris no está esperando conexiones en la nube en este momento.",
     "Korvane Lumaris n'attend pas de connexions cloud actuellement.",
     "Korvane Lumaris não está aguardando conexões na nuvem no momento."},
    {"hostedremoteaccess_conn_err_relay_not_allowed",
     "Der Aufbau einer Peer-to-Peer-Verbindung ist fehlgeschlagen, und Halvorn ist so "
     "eingerichtet, dass weitergeleitete Verbindungen nicht erlaubt sind.",
     "Establishing a peer-to-peer connection failed, and Halvorn has been configured not to allow "
     "relayed connections.",
     "No se pudo establecer una conexión punto a punto, y Halvorn está configurado para no "
     "permitir conexiones retransmitidas.",
     "L'établissement d'une connexion pair à pair a échoué, et Halvorn est configuré pour ne pas "
     "autoriser les connexions relayées.",
     "Falha ao estabelecer uma conexão ponto a ponto, e o Halvorn está configurado para não "
     "permitir conexões retransmitidas."},
    {"hostedremoteaccess_email_dlg_title", "Anmelden", "Sign in", "Iniciar sesión", "Se connecter",
     "Entrar"},
    {"hostedremoteaccess_email_label", "E-Mail-Adresse:", "Email address:",
     "Dirección de correo electrónico:", "Adresse e-mail :", "Endereço de e-mail:"},
    {"hostedremoteaccess_err_admin_down_desc",
     "Korvane Lumaris kann die Korvane-Dienste wegen dringender Wartungsarbeiten derzeit nicht "
     "erreichen.",
     "Korvane Lumaris cannot currently contact Korvane services due to essential maintenance.",
     "Korvane Lumaris no puede contactar con los servicios de Korvane en este momento debido a "
     "tareas de mantenimiento esenciales.",
     "Korvane Lumaris ne peut pas contacter les services Korvane actuellement en raison d'une "
     "maintenance essentielle.",
     "Korvane Lumaris não pode contatar os serviços Korvane no momento devido a uma manutenção "
     "essencial."},
    {"hostedremoteaccess_err_duplicate_desc",
     "Eine andere Instanz von Korvane Lumaris ist mit denselben Anmeldedaten mit den "
     "Korvane-Diensten verbunden.  Möglicherweise verwendet ein anderer Computer dieselbe "
     "eindeutige Kennung, zum Beispiel wenn der Computer geklont wurde.",
     "Another instance of Korvane Lumaris is connected to Korvane services using the same "
     "credentials.  This may indicate that another computer is using the same unique identifier, "
     "for example if the computer has been cloned.",
     "Otra instancia de Korvane Lumaris está conectada a los servicios de Korvane con las mismas "
     "credenciales.  Esto puede indicar que otro equipo usa el mismo identificador único, por "
     "ejemplo si el equipo se ha clonado.",
     "Une autre instance de Korvane Lumaris est connectée aux services Korvane avec les mêmes "
     "identifiants.  Cela peut indiquer qu'un autre ordinateur utilise le même identifiant unique, "
     "par exemple si l'ordinateur a été cloné.",
     "Outra instância do Korvane Lumaris está conectada aos serviços Korvane com as mesmas "
     "credenciais.  Isso pode indicar que outro computador está usando o mesmo identificador "
     "exclusivo, por exemplo se o computador tiver sido clonado."},
    {"hostedremoteaccess_err_duplicate_sol",
     "Wenn dieser Fehler bestehen bleibt, klicken Sie auf \"Beheben\", um den Korvane-Diensten "
     "erneut beizutreten. Korvane Lumaris versucht nicht, den Korvane-Diensten automatisch erneut "
     "beizutreten.",
     "If this error persists, press \"Resolve\" to re-join Korvane services. Korvane Lumaris will "
     "not attempt to rejoin Korvane services automatically.",
     "Si este error persiste, pulse \"Resolver\" para volver a unirse a los servicios de Korvane. "
     "Korvane Lumaris no intentará volver a unirse a los servicios de Korvane automáticamente.",
     "Si cette erreur persiste, appuyez sur \"Résoudre\" pour rejoindre à nouveau les services "
     "Korvane. Korvane Lumaris ne tentera pas de rejoindre automatiquement les services Korvane.",
     "Se este erro persistir, pressione \"Resolver\" para ingressar novamente nos serviços "
     "Korvane. O Korvane Lumaris não tentará ingressar novamente nos serviços Korvane "
     "automaticamente."},
    {"hostedremoteaccess_err_duplicate_title", "Korvane Lumaris wurde möglicherweise geklont",
     "Korvane Lumaris may have been cloned", "Es posible que Korvane Lumaris se haya clonado",
     "Korvane Lumaris a peut-être été cloné", "O Korvane Lumaris pode ter sido clonado"},
    {"hostedremoteaccess_err_gen_desc_fmt",
     "Die Korvane-Dienste können nicht erreicht werden.  Die Fehlermeldung lautet:\n\n%S",
     "Korvane services cannot be contacted.  The error message is:\n\n%S",
     "No se puede contactar con los servicios de Korvane.  El mensaje de error es:\n\n%S",
     "Impossible de contacter les services Korvane.  Le message d'erreur est :\n\n%S",
     "Não é possível contatar os serviços Korvane.  A mensagem de erro é:\n\n%S"},
    {"hostedremoteaccess_err_gen_sol",
     "Wenn dieses Problem bestehen bleibt, registrieren Sie Korvane Lumaris erneut bei den "
     "Korvane-Diensten oder wenden Sie sich an den technischen Support von Korvane.",
     "If this problem persists, re-register Korvane Lumaris with Korvane services or contact "
     "Korvane technical support.",
     "Si este problema persiste, vuelva a registrar Korvane Lumaris en los servicios de Korvane o "
     "póngase en contacto con el soporte técnico de Korvane.",
     "Si ce problème persiste, réenregistrez Korvane Lumaris auprès des services Korvane ou "
     "contactez le support technique de Korvane.",
     "Se este problema persistir, registre novamente o Korvane Lumaris nos serviços Korvane ou "
     "entre em contato com o suporte técnico da Korvane."},
    {"hostedremoteaccess_err_gen_title", "Fehler bei der Verbindung mit den Korvane-Diensten",
     "Error connecting to Korvane services", "Error al conectarse a los servicios de Korvane",
     "Erreur de connexion aux services Korvane", "Erro ao conectar aos serviços Korvane"},
    {"hostedremoteaccess_err_network_desc",
     "Ein Netzwerkfehler hat verhindert, dass Korvane Lumaris die Korvane-Dienste erreicht.",
     "A networking error has prevented Korvane Lumaris from contacting Korvane services.",
     "Un error de red ha impedido que Korvane Lumaris contacte con los servicios de Korvane.",
     "Une erreur réseau a empêché Korvane Lumaris de contacter les services Korvane.",
     "Um erro de rede impediu o Korvane Lumaris de contatar os serviços Korvane."},
    {"hostedremoteaccess_err_network_sol",
     "Korvane Lumaris verbindet sich erneut mit den Korvane-Diensten, sobald die "
     "Netzwerkverbindung wiederhergestellt ist. Wenn dieses Problem bestehen bleibt, registrieren "
     "Sie Korvane Lumaris erneut oder wenden Sie sich an den technischen Support von Korvane.",
     "Korvane Lumaris will reconnect to Korvane services as soon as network connectivity is "
     "regained. If this problem persists, re-register Korvane Lumaris or contact Korvane technical "
     "support.",
     "Korvane Lumaris se volverá a conectar a los servicios de Korvane en cuanto se recupere la "
     "conectividad de red. Si este problema persiste, vuelva a registrar Korvane Lumaris o póngase "
     "en contacto con el soporte técnico de Korvane.",
     "Korvane Lumaris se reconnectera aux services Korvane dès que la connectivité réseau sera "
     "rétablie. Si ce problème persiste, réenregistrez Korvane Lumaris ou contactez le support "
     "technique de Korvane.",
     "O Korvane Lumaris se reconectará aos serviços Korvane assim que a conectividade de rede for "
     "restabelecida. Se este problema persistir, registre novamente o Korvane Lumaris ou entre em "
     "contato com o suporte técnico da Korvane."},
    {"hostedremoteaccess_err_network_title", "Vorübergehend von den Korvane-Diensten getrennt",
     "Temporarily disconnected from Korvane services",
     "Desconectado temporalmente de los servicios de Korvane",
     "Temporairement déconnecté des services Korvane",
     "Desconectado temporariamente dos serviços Korvane"},
    {"hostedremoteaccess_err_obsolete_desc",
     "Sie müssen Korvane Lumaris auf eine neuere Version aktualisieren, damit Verbindungen zu "
     "diesem Computer hergestellt werden können.",
     "You must update Korvane Lumaris to a later version in order that connections may be "
     "established to this computer.",
     "Debe actualizar Korvane Lumaris a una versión posterior para que se puedan establecer "
     "conexiones con este equipo.",
     "Vous devez mettre à jour Korvane Lumaris vers une version plus récente pour que des "
     "connexions puissent être établies avec cet ordinateur.",
     "Você deve atualizar o Korvane Lumaris para uma versão mais recente para que conexões possam "
     "ser estabelecidas com este computador."},
    {"hostedremoteaccess_err_obsolete_sol", "Bitte aktualisieren Sie jetzt.", "Please update now.",
     "Actualice ahora.", "Veuillez effectuer la mise à jour maintenant.", "Atualize agora."},
    {"hostedremoteaccess_err_obsolete_title", "Aktualisierung von Korvane Lumaris erforderlich",
     "Korvane Lumaris update required", "Es necesario actualizar Korvane Lumaris",
     "Mise à jour de Korvane Lumaris requise", "Atualização do Korvane Lumaris necessária"},
    {"hostedremoteaccess_joincloud_alreadyjoined",
     "Korvane Lumaris ist dem Team bereits beigetreten.",
     "Korvane Lumaris is already joined to the team.", "Korvane Lumaris ya está unido al equipo.",
     "Korvane Lumaris a déjà rejoint l'équipe.", "O Korvane Lumaris já ingressou na equipe."},
    {"hostedremoteaccess_joincloud_badcomputername",
     "Registrierung bei den Diensten wegen eines ungültigen Computernamens nicht möglich",
     "Unable to register with the services due to invalid computer name",
     "No se puede registrar en los servicios porque el nombre del equipo no es válido",
     "Impossible de s'enregistrer auprès des services : nom d'ordinateur non valide",
     "Não é possível registrar-se nos serviços devido a um nome de computador inválido"},
    {"hostedremoteaccess_joincloud_groupserror",
     "Beim Beitritt zu den angegebenen Gruppen ist ein Fehler aufgetreten",
     "There was an error joining the specified groups",
     "Se produjo un error al unirse a los grupos especificados",
     "Une erreur s'est produite lors de l'ajout aux groupes indiqués",
     "Ocorreu um erro ao ingressar nos grupos especificados"},
    {"hostedremoteaccess_joincloud_maxservers",
     "Sie können diesem Team nicht beitreten, da es voll ist. Erweitern Sie die Computerkapazität "
     "Ihres Abonnements in Ihrem Korvane-Onlinekonto.",
     "You cannot join this team because it is full. Add computer capacity to your subscription "
     "from your Korvane online.",
     "No puede unirse a este equipo porque está completo. Añada capacidad de equipos a su "
     "suscripción desde su cuenta de Korvane en línea.",
     "Vous ne pouvez pas rejoindre cette équipe car elle est complète. Ajoutez de la capacité "
     "d'ordinateurs à votre abonnement depuis votre compte Korvane en ligne.",
     "Você não pode ingressar nesta equipe porque ela está cheia. Adicione capacidade de "
     "computadores à sua assinatura na sua conta Korvane online."},
    {"hostedremoteaccess_joincloud_network", "Ein Netzwerkfehler ist aufgetreten. Details:",
     "A networking error has occurred. Details:", "Se ha producido un error de red. Detalles:",
     "Une erreur réseau s'est produite. Détails :", "Ocorreu um erro de rede. Detalhes:"},
    {"hostedremoteaccess_joincloud_obsolete",
     "Korvane Lumaris muss auf eine neuere Version aktualisiert werden, um einem Team beizutreten.",
     "Korvane Lumaris must be updated to a later version in order to join a team.",
     "Korvane Lumaris debe actualizarse a una versión posterior para unirse a un equipo.",
     "Korvane Lumaris doit être mis à jour vers une version plus récente pour rejoindre une "
     "équipe.",
     "O Korvane Lumaris deve ser atualizado para uma versão mais recente para ingressar em uma "
     "equipe."},
    {"hostedremoteaccess_joincloud_retrybackoff_fmt",
     "Neuer Versuch in %S wegen Auslastung der Korvane-Dienste...",
     "Retrying in %S due to load on Korvane services...",
     "Reintentando en %S debido a la carga de los servicios de Korvane...",
     "Nouvelle tentative dans %S en raison de la charge des services Korvane...",
     "Tentando novamente em %S devido à carga nos serviços Korvane..."},
    {"hostedremoteaccess_joincloud_runinstead", "Führen Sie stattdessen '%S' aus.",
     "Run '%S' instead.", "Ejecute '%S' en su lugar.", "Exécutez plutôt '%S'.",
     "Execute '%S' em vez disso."},
    {"hostedremoteaccess_joincloud_serviceonly",
     "Nur Korvane Lumaris im Dienstmodus kann einem Team beitreten.",
     "Only Korvane Lumaris in Service Mode can join a team.",
     "Solo Korvane Lumaris en modo de servicio puede unirse a un equipo.",
     "Seul Korvane Lumaris en mode service peut rejoindre une équipe.",
     "Somente o Korvane Lumaris no modo de serviço pode ingressar em uma equipe."},
    {"hostedremoteaccess_joincloud_tokeninvalid", "Das Token ist ungültig oder abgelaufen.",
     "The token is invalid or has expired.", "El token no es válido o ha caducado.",
     "Le jeton n'est pas valide ou a expiré.", "O token é inválido ou expirou."},
    {"hostedremoteaccess_joincloud_usage",
     "Dieses Gerät einem Team hinzufügen, um die Cloud-Konnektivität zu aktivieren, optional in "
     "die Gruppen %2$S und optional mit dem Namen %3$S. Das Token %1$S erhalten Sie in Ihrem "
     "Korvane-Onlinekonto; alternativ geben Sie den Pfad einer JSON-Datei an.",
     "Add this device to a team to enable cloud connectivity, optionally adding to groups %2$S and "
     "optionally naming as %3$S. Obtain the token %1$S from your Korvane account online, or pass "
     "the path to a JSON file.",
     "Añadir este dispositivo a un equipo para activar la conectividad en la nube, opcionalmente "
     "en los grupos %2$S y opcionalmente con el nombre %3$S. Obtenga el token %1$S en su cuenta de "
     "Korvane en línea o indique la ruta de un archivo JSON.",
     "Ajouter cet appareil à une équipe pour activer la connectivité cloud, éventuellement dans "
     "les groupes %2$S et éventuellement sous le nom %3$S. Obtenez le jeton %1$S depuis votre "
     "compte Korvane en ligne, ou indiquez le chemin d'un fichier JSON.",
     "Adicionar este dispositivo a uma equipe para ativar a conectividade na nuvem, opcionalmente "
     "nos grupos %2$S e opcionalmente com o nome %3$S. Obtenha o token %1$S na sua conta Korvane "
     "online ou informe o caminho de um arquivo JSON."},
    {"hostedremoteaccess_leavecloud_notjoined", "Der Computer ist keinem Team beigetreten.",
     "The computer is not joined to a team.", "El equipo no está unido a ningún equipo de trabajo.",
     "L'ordinateur n'a rejoint aucune équipe.", "O computador não ingressou em nenhuma equipe."},
    {"hostedremoteaccess_leavecloud_usage", "Dieses Gerät aus dem Team entfernen.",
     "Remove this device from the team.", "Quitar este dispositivo del equipo.",
     "Retirer cet appareil de l'équipe.", "Remover este dispositivo da equipe."},
    {"hostedremoteaccess_mandatory2fa",
     "Ihr Team verlangt die Zwei-Faktor-Authentifizierung. Aktivieren Sie sie für Ihr "
     "Korvane-Konto, um fortzufahren.",
     "Your team requires two-factor authentication. Turn it on for your Korvane account to "
     "continue.",
     "Su equipo exige la autenticación de dos factores. Actívela en su cuenta de Korvane para "
     "continuar.",
     "Votre équipe exige l'authentification à deux facteurs. Activez-la pour votre compte Korvane "
     "pour continuer.",
     "Sua equipe exige a autenticação de dois fatores. Ative-a na sua conta Korvane para "
     "continuar."},
    {"hostedremoteaccess_mandatory2fa_link", "Zwei-Faktor-Authentifizierung einrichten",
     "Set up two-factor authentication", "Configurar la autenticación de dos factores",
     "Configurer l'authentification à deux facteurs", "Configurar a autenticação de dois fatores"},
    {"hostedremoteaccess_mandatory2fa_reauth_link", "Erneut anmelden", "Sign in again",
     "Volver a iniciar sesión", "Se reconnecter", "Entrar novamente"},
    {"hostedremoteaccess_no_auth_desc",
     "Korvane Lumaris ist so eingerichtet, dass Verbindungen angenommen werden, ohne dass Benutzer "
     "ein Kennwort eingeben müssen. Für Cloud-Verbindungen ist dies nicht zulässig.",
     "Korvane Lumaris has been configured to accept connections without requiring users to enter a "
     "password. This is not permitted for Cloud connections.",
     "Korvane Lumaris está configurado para aceptar conexiones sin que los usuarios introduzcan "
     "una contraseña. Esto no está permitido para las conexiones en la nube.",
     "Korvane Lumaris est configuré pour accepter des connexions sans que les utilisateurs "
     "saisissent de mot de passe. Ce n'est pas autorisé pour les connexions cloud.",
     "O Korvane Lumaris está configurado para aceitar conexões sem exigir que os usuários digitem "
     "uma senha. Isso não é permitido para conexões na nuvem."},
    {"hostedremoteaccess_no_auth_sol",
     "Wählen Sie zur Behebung ein geeignetes Authentifizierungsverfahren oder lassen Sie keine "
     "Cloud-Verbindungen zu.",
     "To resolve this issue, select a suitable authentication scheme, or disallow Cloud "
     "connections.",
     "Para resolver este problema, seleccione un esquema de autenticación adecuado o no permita "
     "las conexiones en la nube.",
     "Pour résoudre ce problème, choisissez un schéma d'authentification adapté ou interdisez les "
     "connexions cloud.",
     "Para resolver este problema, selecione um esquema de autenticação adequado ou não permita "
     "conexões na nuvem."},
    {"hostedremoteaccess_no_ciphers_desc",
     "Für Korvane Lumaris sind keine Sicherheitsverfahren eingerichtet. Für Cloud-Verbindungen ist "
     "dies nicht zulässig.",
     "Korvane Lumaris does not have any security schemes configured for use. This is not permitted "
     "for Cloud connections.",
     "Korvane Lumaris no tiene configurado ningún esquema de seguridad. Esto no está permitido "
     "para las conexiones en la nube.",
     "Korvane Lumaris n'a aucun schéma de sécurité configuré. Ce n'est pas autorisé pour les "
     "connexions cloud.",
     "O Korvane Lumaris não tem nenhum esquema de segurança configurado. Isso não é permitido para "
     "conexões na nuvem."},
    {"hostedremoteaccess_no_ciphers_sol",
     "Richten Sie zur Behebung Korvane Lumaris für die Verwendung von Verschlüsselung ein.",
     "To resolve this issue, configure Korvane Lumaris to use encryption.",
     "Para resolver este problema, configure Korvane Lumaris para que use cifrado.",
     "Pour résoudre ce problème, configurez Korvane Lumaris pour utiliser le chiffrement.",
     "Para resolver este problema, configure o Korvane Lumaris para usar criptografia."},
    {"hostedremoteaccess_no_ciphers_title",
     "Sicherheitseinstellungen von Korvane Lumaris nicht eingerichtet",
     "Korvane Lumaris security settings not configured",
     "La configuración de seguridad de Korvane Lumaris no está definida",
     "Paramètres de sécurité de Korvane Lumaris non configurés",
     "Configurações de segurança do Korvane Lumaris não definidas"},
    {"hostedremoteaccess_param_allowcloudrelay",
     "Cloud-Verbindungen erlauben, Daten über die Korvane-Dienste weiterzuleiten, wenn keine "
     "Peer-to-Peer-Verbindung möglich ist (Cloud-Verbindungen sind Ende-zu-Ende-verschlüsselt und "
     "die Schlüssel verlassen Ihr Gerät nie, daher kann Korvane weitergeleitete Daten nie lesen).",
     "Allow cloud connections to relay data via Korvane services, when peer-to-peer connectivity "
     "is not possible (cloud connections are end-to-end encrypted, and the keys never leave your "
     "device, so Korvane is never able to read relayed data).",
     "Permitir que las conexiones en la nube retransmitan datos a través de los servicios de "
     "Korvane cuando no sea posible la conectividad punto a punto (las conexiones en la nube están "
     "cifradas de extremo a extremo y las claves nunca salen de su dispositivo, por lo que Korvane "
     "nunca puede leer los datos retransmitidos).",
     "Autoriser les connexions cloud à relayer les données via les services Korvane lorsque la "
     "connectivité pair à pair est impossible (les connexions cloud sont chiffrées de bout en bout "
     "et les clés ne quittent jamais votre appareil : Korvane ne peut donc jamais lire les données "
     "relayées).",
     "Permitir que conexões na nuvem retransmitam dados pelos serviços Korvane quando a "
     "conectividade ponto a ponto não for possível (as conexões na nuvem são criptografadas de "
     "ponta a ponta e as chaves nunca saem do seu dispositivo, portanto a Korvane nunca consegue "
     "ler os dados retransmitidos)."},
    {"hostedremoteaccess_param_allowcloudrfb",
     "Nur Korvane Lumaris im Dienstmodus. Cloud-Verbindungen über die Korvane-Dienste zulassen.",
     "Korvane Lumaris in Service Mode only. Allow cloud connections via Korvane services.",
     "Solo Korvane Lumaris en modo de servicio. Permitir conexiones en la nube a través de los "
     "servicios de Korvane.",
     "Korvane Lumaris en mode service uniquement. Autoriser les connexions cloud via les services "
     "Korvane.",
     "Somente o Korvane Lumaris no modo de serviço. Permitir conexões na nuvem pelos serviços "
     "Korvane."},
    {"hostedremoteaccess_param_max_servers_to_list",
     "Die höchste Anzahl der aufzulistenden Team-Computer.",
     "The maximum number of team computers to list.",
     "El número máximo de equipos del equipo de trabajo que se muestran.",
     "Le nombre maximal d'ordinateurs de l'équipe à afficher.",
     "O número máximo de computadores da equipe a listar."},
    {"hostedremoteaccess_param_oidc_timeout",
     "Wartezeit (in Sekunden) bis zum Abschluss der einmaligen Anmeldung.",
     "Time (in seconds) to wait for single sign-on to complete.",
     "Tiempo (en segundos) de espera para que finalice el inicio de sesión único.",
     "Délai (en secondes) d'attente de la fin de l'authentification unique.",
     "Tempo (em segundos) de espera para concluir o logon único."},
    {"hostedremoteaccess_param_showteamgroups", "Die Gruppen des Teams im Adressbuch anzeigen.",
     "Show the groups of the team in the address book.",
     "Mostrar los grupos del equipo en la libreta de direcciones.",
     "Afficher les groupes de l'équipe dans le carnet d'adresses.",
     "Mostrar os grupos da equipe no catálogo de endereços."},
    {"hostedremoteaccess_proxy_desc1",
     "Korvane Lumaris konnte den eingerichteten Proxy nicht verwenden.",
     "Korvane Lumaris was unable to use the configured proxy.",
     "Korvane Lumaris no pudo usar el proxy configurado.",
     "Korvane Lumaris n'a pas pu utiliser le proxy configuré.",
     "O Korvane Lumaris não conseguiu usar o proxy configurado."},
    {"hostedremoteaccess_proxy_desc2_auth_failed",
     "Für Korvane Lumaris sind falsche Anmeldedaten für den Proxy eingerichtet.",
     "Korvane Lumaris is configured with incorrect credentials for the proxy.",
     "Korvane Lumaris está configurado con credenciales incorrectas para el proxy.",
     "Korvane Lumaris est configuré avec des identifiants incorrects pour le proxy.",
     "O Korvane Lumaris está configurado com credenciais incorretas para o proxy."},
    {"hostedremoteaccess_proxy_desc2_permissions",
     "Der Proxy hat die Verbindung mit den Korvane-Diensten verweigert.",
     "The proxy refused to connect to Korvane services.",
     "El proxy se negó a conectarse a los servicios de Korvane.",
     "Le proxy a refusé de se connecter aux services Korvane.",
     "O proxy recusou-se a conectar aos serviços Korvane."},
    {"hostedremoteaccess_proxy_desc2_protocol", "Die Ursache ist ein Fehler im Proxy-Protokoll.",
     "This is due to a proxy protocol error.", "Esto se debe a un error del protocolo del proxy.",
     "Cela est dû à une erreur du protocole du proxy.",
     "Isso se deve a um erro de protocolo do proxy."},
    {"hostedremoteaccess_proxy_desc2_unsupported_pass",
     "Der Proxy verlangt ein nicht unterstütztes Authentifizierungsverfahren.",
     "The proxy requires an unsupported authentication method.",
     "El proxy requiere un método de autenticación no compatible.",
     "Le proxy exige une méthode d'authentification non prise en charge.",
     "O proxy exige um método de autenticação sem suporte."},
    {"hostedremoteaccess_proxy_sol_auth_required",
     "Für Korvane Lumaris müssen der richtige Benutzername und das richtige Kennwort des Proxys "
     "eingerichtet werden.",
     "Korvane Lumaris must be configured with the correct proxy username and password.",
     "Korvane Lumaris debe configurarse con el nombre de usuario y la contraseña correctos del "
     "proxy.",
     "Korvane Lumaris doit être configuré avec le nom d'utilisateur et le mot de passe corrects du "
     "proxy.",
     "O Korvane Lumaris deve ser configurado com o nome de usuário e a senha corretos do proxy."},
    {"hostedremoteaccess_proxy_sol_reconfigure",
     "Richten Sie Korvane Lumaris für einen anderen Proxy ein.",
     "Reconfigure Korvane Lumaris to use a different proxy.",
     "Vuelva a configurar Korvane Lumaris para usar otro proxy.",
     "Reconfigurez Korvane Lumaris pour utiliser un autre proxy.",
     "Reconfigure o Korvane Lumaris para usar outro proxy."},
    {"hostedremoteaccess_proxy_sol_reconfigure_proxy",
     "Alternativ muss der Proxy so eingerichtet werden, dass er Verbindungen zu den "
     "Korvane-Diensten erlaubt.",
     "Or, the proxy must be reconfigured to allow connections to Korvane services.",
     "O bien, el proxy debe configurarse para permitir conexiones a los servicios de Korvane.",
     "Ou bien, le proxy doit être reconfiguré pour autoriser les connexions aux services Korvane.",
     "Ou então o proxy deve ser reconfigurado para permitir conexões aos serviços Korvane."},
    {"hostedremoteaccess_refresh_button", "Korvane-Dienste aktualisieren",
     "Refresh Korvane Services", "Actualizar los servicios de Korvane",
     "Actualiser les services Korvane", "Atualizar os serviços Korvane"},
    {"hostedremoteaccess_restriction_unknown",
     "Diese Verbindung ist durch eine Richtlinie Ihres Teams eingeschränkt.",
     "This connection is restricted by a policy of your team.",
     "Esta conexión está restringida por una directiva de su equipo.",
     "Cette connexion est restreinte par une stratégie de votre équipe.",
     "Esta conexão está restrita por uma política da sua equipe."},
    {"hostedremoteaccess_serveroptions_enablecheckbox_text", "Cloud-Verbindungen zulassen",
     "Allow cloud connections", "Permitir conexiones en la nube", "Autoriser les connexions cloud",
     "Permitir conexões na nuvem"},
    {"hostedremoteaccess_session_terminated", "Sitzung von den Korvane-Diensten beendet",
     "Session terminated by Korvane Services", "Sesión finalizada por los servicios de Korvane",
     "Session terminée par les services Korvane", "Sessão encerrada pelos serviços Korvane"},
    {"hostedremoteaccess_signin_disabled", "Die Anmeldung ist für dieses Konto deaktiviert.",
     "Signing in is disabled for this account.",
     "El inicio de sesión está desactivado para esta cuenta.",
     "La connexion est désactivée pour ce compte.", "O acesso está desativado para esta conta."},
    {"hostedremoteaccess_signin_failed", "Die Anmeldung ist fehlgeschlagen.", "Sign-in failed.",
     "No se pudo iniciar sesión.", "La connexion a échoué.", "Falha ao entrar."},
    {"hostedremoteaccess_signin_failed_network",
     "Die Anmeldung ist wegen eines Netzwerkfehlers fehlgeschlagen.",
     "Sign-in failed because of a networking error.",
     "No se pudo iniciar sesión debido a un error de red.",
     "La connexion a échoué en raison d'une erreur réseau.",
     "Falha ao entrar devido a um erro de rede."},
    {"hostedremoteaccess_signin_failed_timeout",
     "Zeitüberschreitung bei der Anmeldung. Bitte versuchen Sie es erneut.",
     "Sign-in timed out. Please try again.",
     "Se agotó el tiempo de inicio de sesión. Vuelva a intentarlo.",
     "Le délai de connexion a expiré. Veuillez réessayer.",
     "O tempo para entrar esgotou. Tente novamente."},
    {"hostedremoteaccess_signin_incorrect", "Die E-Mail-Adresse oder das Kennwort ist falsch.",
     "The email address or password is incorrect.",
     "La dirección de correo electrónico o la contraseña no son correctas.",
     "L'adresse e-mail ou le mot de passe est incorrect.",
     "O endereço de e-mail ou a senha está incorreto."},
    {"hostedremoteaccess_signin_incorrect_code", "Der Code ist falsch.", "The code is incorrect.",
     "El código no es correcto.", "Le code est incorrect.", "O código está incorreto."},
    {"hostedremoteaccess_signin_toomany",
     "Zu viele Anmeldeversuche. Bitte warten Sie und versuchen Sie es erneut.",
     "Too many attempts to sign in. Please wait and try again.",
     "Demasiados intentos de inicio de sesión. Espere y vuelva a intentarlo.",
     "Trop de tentatives de connexion. Veuillez patienter et réessayer.",
     "Muitas tentativas de entrar. Aguarde e tente novamente."},
    {"hostedremoteaccess_signin_unsupported_factors_html_fmt",
     "Ihr Konto verwendet ein Anmeldeverfahren, das hier nicht unterstützt wird. <a "
     "href=\"%S\">Konto verwalten</a>",
     "Your account uses a sign-in method that is not supported here. <a href=\"%S\">Manage your "
     "account</a>",
     "Su cuenta usa un método de inicio de sesión que no se admite aquí. <a "
     "href=\"%S\">Administrar la cuenta</a>",
     "Votre compte utilise une méthode de connexion non prise en charge ici. <a href=\"%S\">Gérer "
     "votre compte</a>",
     "Sua conta usa um método de acesso sem suporte aqui. <a href=\"%S\">Gerenciar sua conta</a>"},
    {"hostedremoteaccess_signinagain_2fa",
     "Bitte melden Sie sich erneut an, um Ihre Zwei-Faktor-Authentifizierung zu bestätigen.",
     "Please sign in again to confirm your two-factor authentication.",
     "Vuelva a iniciar sesión para confirmar su autenticación de dos factores.",
     "Veuillez vous reconnecter pour confirmer votre authentification à deux facteurs.",
     "Entre novamente para confirmar sua autenticação de dois fatores."},
    {"hostedremoteaccess_signinagain_email",
     "Ihre E-Mail-Adresse hat sich geändert. Bitte melden Sie sich erneut an.",
     "Your email address has changed. Please sign in again.",
     "Su dirección de correo electrónico ha cambiado. Vuelva a iniciar sesión.",
     "Votre adresse e-mail a changé. Veuillez vous reconnecter.",
     "Seu endereço de e-mail foi alterado. Entre novamente."},
    {"hostedremoteaccess_signinagain_general",
     "Ihre Sitzung ist abgelaufen. Bitte melden Sie sich erneut an.",
     "Your session has expired. Please sign in again.",
     "Su sesión ha caducado. Vuelva a iniciar sesión.",
     "Votre session a expiré. Veuillez vous reconnecter.", "Sua sessão expirou. Entre novamente."},
    {"hostedremoteaccess_signinagain_link", "Erneut anmelden", "Sign in again",
     "Volver a iniciar sesión", "Se reconnecter", "Entrar novamente"},
    {"hostedremoteaccess_signinagain_passwd",
     "Ihr Kennwort hat sich geändert. Bitte melden Sie sich erneut an.",
     "Your password has changed. Please sign in again.",
     "Su contraseña ha cambiado. Vuelva a iniciar sesión.",
     "Votre mot de passe a changé. Veuillez vous reconnecter.",
     "Sua senha foi alterada. Entre novamente."},
    {"hostedremoteaccess_slug_dlg_title", "Mit einmaliger Anmeldung anmelden",
     "Sign in with single sign-on", "Iniciar sesión con inicio de sesión único",
     "Se connecter avec l'authentification unique", "Entrar com logon único"},
    {"hostedremoteaccess_slug_label",
     "Anmeldename des Teams:", "Team sign-in name:", "Nombre de inicio de sesión del equipo:",
     "Nom de connexion de l'équipe :", "Nome de acesso da equipe:"},
    {"hostedremoteaccess_sso_refresh_signinagain",
     "Ihre Sitzung der einmaligen Anmeldung ist abgelaufen. Bitte melden Sie sich erneut an.",
     "Your single sign-on session has expired. Please sign in again.",
     "Su sesión de inicio de sesión único ha caducado. Vuelva a iniciar sesión.",
     "Votre session d'authentification unique a expiré. Veuillez vous reconnecter.",
     "Sua sessão de logon único expirou. Entre novamente."},
    {"hostedremoteaccess_sso_signin_email_taken",
     "Die E-Mail-Adresse %S wird bereits von einem anderen Konto verwendet.",
     "The email address %S is already used by another account.",
     "Otra cuenta ya usa la dirección de correo electrónico %S.",
     "L'adresse e-mail %S est déjà utilisée par un autre compte.",
     "O endereço de e-mail %S já é usado por outra conta."},
    {"hostedremoteaccess_sso_signin_failed", "Die einmalige Anmeldung ist fehlgeschlagen.",
     "Single sign-on failed.", "Error en el inicio de sesión único.",
     "L'authentification unique a échoué.", "Falha no logon único."},
    {"hostedremoteaccess_status_connecting", "Verbindung wird hergestellt...", "Connecting...",
     "Conectando...", "Connexion...", "Conectando..."},
    {"hostedremoteaccess_status_discovering", "Korvane-Dienste werden gesucht...",
     "Finding Korvane services...", "Buscando los servicios de Korvane...",
     "Recherche des services Korvane...", "Procurando os serviços Korvane..."},
    {"hostedremoteaccess_status_offering", "Verbindung wird angeboten...",
     "Offering the connection...", "Ofreciendo la conexión...", "Proposition de la connexion...",
     "Oferecendo a conexão..."},
    {"hostedremoteaccess_status_resolving", "Adresse wird aufgelöst...", "Resolving the address...",
     "Resolviendo la dirección...", "Résolution de l'adresse...", "Resolvendo o endereço..."},
    {"hostedremoteaccess_status_waiting", "Warten auf die Antwort des Computers...",
     "Waiting for the computer to respond...", "Esperando la respuesta del equipo...",
     "En attente de la réponse de l'ordinateur...", "Aguardando a resposta do computador..."},
    {"hostedremoteaccess_team_html_fmt", "Gehört zu <b>%S</b>", "Belonging to <b>%S</b>",
     "Pertenece a <b>%S</b>", "Appartient à <b>%S</b>", "Pertence a <b>%S</b>"},
    {"hostedremoteaccess_vessin_inbound_param",
     "Eingehende Gastverbindungen zu diesem Gerät über Vessin zulassen.",
     "Allow inbound guest connections to this device via Vessin.",
     "Permitir conexiones entrantes de invitados a este dispositivo mediante Vessin.",
     "Autoriser les connexions entrantes d'invités vers cet appareil via Vessin.",
     "Permitir conexões de convidados de entrada para este dispositivo via Vessin."},
    {"hostedremoteaccess_vessin_invalid_code",
     "Ungültiger Code.\nBitte prüfen Sie ihn und versuchen Sie es erneut.",
     "Invalid code entered.\nPlease check and try again.",
     "El código introducido no es válido.\nCompruébelo y vuelva a intentarlo.",
     "Le code saisi n'est pas valide.\nVérifiez-le et réessayez.",
     "O código inserido é inválido.\nVerifique e tente novamente."},
    {"hostedremoteaccess_vessin_starting", nullptr, "Establishing connection...", nullptr, nullptr,
     nullptr},
    {"hostedremoteaccess_viewer_obsolete",
     "Sie müssen diesen Viewer auf eine neuere Version aktualisieren, um sich mit diesem Computer "
     "zu verbinden.",
     "You must update this viewer to a later version to connect to this computer.",
     "Debe actualizar este visor a una versión posterior para conectarse a este equipo.",
     "Vous devez mettre à jour ce visualiseur vers une version plus récente pour vous connecter à "
     "cet ordinateur.",
     "Você deve atualizar este visualizador para uma versão mais recente para se conectar a este "
     "computador."},
    {"hostedremoteaccess_viewer_obsolete_link", "Neueste Version herunterladen",
     "Download the latest version", "Descargar la versión más reciente",
     "Télécharger la dernière version", "Baixar a versão mais recente"},
    {"hra_cmodulehosted_connect_require_sign_in",
     "Melden Sie sich an, um sich mit den Computern Ihres Teams zu verbinden.",
     "Sign in to connect to the computers of your team.",
     "Inicie sesión para conectarse a los equipos de su equipo de trabajo.",
     "Connectez-vous pour accéder aux ordinateurs de votre équipe.",
     "Entre para se conectar aos computadores da sua equipe."},
    {"hra_cmodulehosted_online_services", "Onlinedienste", "Online services", "Servicios en línea",
     "Services en ligne", "Serviços online"},
};

// Exists for its side effect: initializing it registers the table, and nothing reads the value,
// hence the attribute. With a static library a linker takes in this object file only if something
// refers to it, so a program that uses nothing else from here has to call the registering function
// itself. Doing both is harmless, because the second call finds the counter above zero.
[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();

}  // namespace

// Gives access to the rows themselves, for code that wants to go over them and not look up a
// single key. `count` is written without a check and must not be null; it receives the number of
// rows, not bytes. The table is static, so the pointer stays valid for the whole run and must not
// be freed.
const loc::CatalogueText* hostedRemoteAccessMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  // Readers must allow for null texts, since one row has English only. Rows stay in byte order of
  // their keys, where "_" sorts before lower-case letters: the "signin_" keys come before the
  // "signinagain_" ones, and "hra_" follows everything that starts with "hostedremoteaccess_". A
  // translation has to take the same arguments as the English text. Where a row has several, they
  // are numbered, as in the usage text for joining a team, which names %2$S and %3$S before %1$S
  // and so leaves each language free in its word order.
  return kMessages;
}

// Returns how many times it has been called, this call included, so 1 tells the caller that its
// call added the table. It may be called from several places and threads: fetch_add hands each
// call a different number, and exactly one of them gets 1. The counter only picks the call that
// adds; the others return at once and do not wait for it to finish.
int registerHostedRemoteAccessMessages() {
  // fetch_add gives the value before the addition, so the first call gets 0 and n becomes 1. Using
  // that result, and not reading the counter again, is what keeps two simultaneous calls from both
  // seeing the same number.
  int n = calls.fetch_add(1) + 1;
  // The size is worked out from the array itself, so a new row is registered without any count to
  // update here.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  return n;
}

}  // namespace hostedremoteaccess
