#include "libs/smisc/SmiscMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace smisc {

namespace {

// Keys in ascending byte order.
constexpr loc::CatalogueText kMessages[] = {
    {"smisc_addclient_usage_connect",
     "Einen vorhandenen Korvane Lumaris mit Listening Halvorn auf HOST an PORT (Standard 5500) "
     "verbinden.",
     "Connect an existing Korvane Lumaris to Listening Halvorn at HOST on PORT (default 5500).",
     "Conectar un Korvane Lumaris existente a Listening Halvorn en HOST en el PUERTO "
     "(predeterminado 5500).",
     "Connecter un Korvane Lumaris existant à Listening Halvorn sur HOST au PORT (5500 par "
     "défaut).",
     "Conectar um Korvane Lumaris existente ao Listening Halvorn em HOST na PORTA (padrão 5500)."},
    {"smisc_addclient_usage_iconnect",
     "Korvane Lumaris starten und eine ausgehende Verbindung zu Listening Halvorn auf HOST an PORT "
     "(Standard 5500) herstellen.",
     "Start Korvane Lumaris and connect out to Listening Halvorn on HOST at PORT (default 5500).",
     "Iniciar Korvane Lumaris y conectarse a Listening Halvorn en HOST en el PUERTO "
     "(predeterminado 5500).",
     "Démarrer Korvane Lumaris et se connecter à Listening Halvorn sur HOST au PORT (5500 par "
     "défaut).",
     "Iniciar o Korvane Lumaris e conectar-se ao Listening Halvorn em HOST na PORTA (padrão "
     "5500)."},
    {"smisc_addclientdialog_client",
     "Geben Sie die Adresse des Computers ein, mit dem verbunden werden soll; auf ihm muss "
     "Listening Halvorn laufen.",
     "Enter the address of the computer to connect to, which must be running Listening Halvorn.",
     "Introduzca la dirección del equipo al que conectarse, que debe estar ejecutando Listening "
     "Halvorn.",
     "Saisissez l'adresse de l'ordinateur auquel se connecter, qui doit exécuter Listening "
     "Halvorn.",
     "Digite o endereço do computador ao qual se conectar, que deve estar executando o Listening "
     "Halvorn."},
    {"smisc_addclientdialog_connect", "Verbinden", "Connect", "Conectar", "Se connecter",
     "Conectar"},
    {"smisc_addclientdialog_param_disablemenu",
     "Die Option „Mit Listening Halvorn verbinden“ im Kontextmenü deaktivieren.",
     "Disable the Connect to Listening Halvorn option on the shortcut menu.",
     "Desactivar la opción Conectar a Listening Halvorn del menú contextual.",
     "Désactiver l'option Se connecter à Listening Halvorn du menu contextuel.",
     "Desativar a opção Conectar ao Listening Halvorn no menu de atalho."},
    {"smisc_addclientdialog_title", "Korvane Lumaris - Mit Listening Halvorn verbinden",
     "Korvane Lumaris - Connect to Listening Halvorn",
     "Korvane Lumaris - Conectar a Listening Halvorn",
     "Korvane Lumaris - Se connecter à Listening Halvorn",
     "Korvane Lumaris - Conectar ao Listening Halvorn"},
    {"smisc_allow_dynamic_resolution_param",
     "Nur Korvane Lumaris im virtuellen Modus. Die Bildschirmauflösung ändern, wenn ein "
     "verbundener Benutzer dies anfordert.",
     "Korvane Lumaris in Virtual Mode only. Change the display resolution if requested by a "
     "connected user.",
     "Solo Korvane Lumaris en modo virtual. Cambiar la resolución de pantalla si lo solicita un "
     "usuario conectado.",
     "Korvane Lumaris en mode virtuel uniquement. Modifier la résolution d'affichage à la demande "
     "d'un utilisateur connecté.",
     "Somente Korvane Lumaris no modo virtual. Alterar a resolução da tela se solicitado por um "
     "usuário conectado."},
    {"smisc_bindtoaddress_param_iplistenaddresses",
     "Durch Kommas getrennte Liste der IP-Adressen, an denen auf TCP/UDP-Verbindungen gewartet "
     "wird, oder leer, um an allen verfügbaren IP-Adressen zu warten. Dieser Parameter wird "
     "ignoriert, wenn der Parameter localhost auf True gesetzt ist.",
     "Comma-separated list of IP addresses on which to listen for TCP/UDP connections, or empty to "
     "listen on all available IP addresses. Note this parameter is ignored if the localhost "
     "parameter is set to True.",
     "Lista separada por comas de las direcciones IP en las que se esperan conexiones TCP/UDP, o "
     "vacía para escuchar en todas las direcciones IP disponibles. Este parámetro se ignora si el "
     "parámetro localhost es True.",
     "Liste séparée par des virgules des adresses IP sur lesquelles écouter les connexions "
     "TCP/UDP, ou vide pour écouter sur toutes les adresses IP disponibles. Ce paramètre est "
     "ignoré si le paramètre localhost vaut True.",
     "Lista separada por vírgulas dos endereços IP nos quais aguardar conexões TCP/UDP, ou vazia "
     "para escutar em todos os endereços IP disponíveis. Este parâmetro é ignorado se o parâmetro "
     "localhost for True."},
    {"smisc_capturebroken_desc_tx",
     "Der X-Server Ihres Systems hat die DAMAGE-Erweiterung, sie scheint aber nicht richtig zu "
     "funktionieren. Deshalb muss Korvane Lumaris den Bildschirm regelmäßig auf Änderungen "
     "abfragen, was Prozessorzeit kostet und Ihr System verlangsamt.",
     "The X server on your system has the DAMAGE extension but it appears not to be working "
     "properly.  This means that Korvane Lumaris is having to poll for changes to the screen, "
     "which wastes CPU resource and causes your system to run slowly.",
     "El servidor X de su sistema tiene la extensión DAMAGE, pero parece que no funciona "
     "correctamente. Por ello Korvane Lumaris tiene que sondear los cambios de la pantalla, lo que "
     "desperdicia CPU y hace que el sistema vaya lento.",
     "Le serveur X de votre système possède l'extension DAMAGE, mais elle ne semble pas "
     "fonctionner correctement. Korvane Lumaris doit donc interroger l'écran pour détecter les "
     "changements, ce qui gaspille du temps processeur et ralentit votre système.",
     "O servidor X do seu sistema tem a extensão DAMAGE, mas ela parece não funcionar "
     "corretamente. Por isso o Korvane Lumaris precisa verificar periodicamente as alterações da "
     "tela, o que desperdiça CPU e deixa o sistema lento."},
    {"smisc_capturebroken_sol_tx",
     "So beheben Sie das Problem:\n\n1. Schalten Sie nach Möglichkeit jede Hardwarebeschleunigung "
     "Ihres Systems ab und wählen Sie, wenn möglich, eine „2D“-Desktopoption. Melden Sie dem "
     "Anbieter Ihres Betriebssystems und Grafiktreibers, dass die DAMAGE-Erweiterung nicht "
     "funktioniert.\n\n2. Wenn Sie glauben, dass die DAMAGE-Erweiterung funktioniert, setzen Sie "
     "den Parameter CaptureMethod auf 2 (immer DAMAGE verwenden).\n\n3. Wenn Sie mit der Abfrage "
     "einverstanden sind und diese Warnung abschalten möchten, setzen Sie den Parameter "
     "CaptureMethod auf 1 (immer abfragen). Mit dem Parameter PollInterval können Sie den besten "
     "Kompromiss zwischen Prozessorlast und Reaktionsfähigkeit über TVQ "
     "einstellen.\n\nMöglicherweise müssen Sie alle verbundenen Benutzer trennen, bevor "
     "Parameteränderungen wirksam werden.",
     "To resolve this issue:\n\n1. Try to switch off any hardware acceleration on your system, and "
     "if possible, choose a \"2D\" desktop option.  Report to your OS and video driver supplier "
     "that the DAMAGE extension doesn't work.\n\n2. If you believe that the DAMAGE extension "
     "works, then set the CaptureMethod parameter to 2 (always use DAMAGE).\n\n3. If you are happy "
     "with polling being used and want to disable this warning, set the CaptureMethod parameter to "
     "1 (always poll).  You may want to adjust the PollInterval parameter for the best trade-off "
     "between CPU usage and interactive responsiveness over TVQ.\n\nNote that you may need to "
     "disconnect all connected users before parameter changes take effect.",
     "Para resolver este problema:\n\n1. Intente desactivar toda aceleración por hardware de su "
     "sistema y, si es posible, elija una opción de escritorio \"2D\". Informe al proveedor de su "
     "sistema operativo y de su controlador de vídeo de que la extensión DAMAGE no funciona.\n\n2. "
     "Si cree que la extensión DAMAGE funciona, establezca el parámetro CaptureMethod en 2 (usar "
     "siempre DAMAGE).\n\n3. Si le parece bien que se use el sondeo y desea desactivar esta "
     "advertencia, establezca el parámetro CaptureMethod en 1 (sondear siempre). Puede ajustar el "
     "parámetro PollInterval para lograr el mejor equilibrio entre el uso de CPU y la capacidad de "
     "respuesta a través de TVQ.\n\nEs posible que deba desconectar a todos los usuarios "
     "conectados para que los cambios de parámetros surtan efecto.",
     "Pour résoudre ce problème :\n\n1. Essayez de désactiver toute accélération matérielle de "
     "votre système et, si possible, choisissez une option de bureau « 2D ». Signalez au "
     "fournisseur de votre système d'exploitation et de votre pilote vidéo que l'extension DAMAGE "
     "ne fonctionne pas.\n\n2. Si vous pensez que l'extension DAMAGE fonctionne, réglez le "
     "paramètre CaptureMethod sur 2 (toujours utiliser DAMAGE).\n\n3. Si l'interrogation "
     "périodique vous convient et que vous voulez désactiver cet avertissement, réglez le "
     "paramètre CaptureMethod sur 1 (toujours interroger). Vous pouvez ajuster le paramètre "
     "PollInterval pour trouver le meilleur compromis entre l'utilisation du processeur et la "
     "réactivité via TVQ.\n\nNotez qu'il peut être nécessaire de déconnecter tous les utilisateurs "
     "connectés avant que les modifications de paramètres prennent effet.",
     "Para resolver este problema:\n\n1. Tente desativar toda aceleração de hardware do seu "
     "sistema e, se possível, escolha uma opção de área de trabalho \"2D\". Informe ao fornecedor "
     "do seu sistema operacional e do driver de vídeo que a extensão DAMAGE não funciona.\n\n2. Se "
     "você acredita que a extensão DAMAGE funciona, defina o parâmetro CaptureMethod como 2 "
     "(sempre usar DAMAGE).\n\n3. Se você aceita o uso da verificação periódica e deseja desativar "
     "este aviso, defina o parâmetro CaptureMethod como 1 (sempre verificar). Você pode ajustar o "
     "parâmetro PollInterval para obter o melhor equilíbrio entre o uso de CPU e a capacidade de "
     "resposta via TVQ.\n\nTalvez seja necessário desconectar todos os usuários conectados antes "
     "que as alterações de parâmetros entrem em vigor."},
    {"smisc_capturebroken_title", "Bildschirmänderungen werden abgefragt",
     "Polling for screen updates", "Sondeando los cambios de la pantalla",
     "Interrogation périodique des mises à jour de l'écran",
     "Verificando periodicamente as atualizações da tela"},
    {"smisc_cmdlineconfigfile_usage", "Parameter aus DATEI laden.", "Load parameters from FILE.",
     "Cargar parámetros desde ARCHIVO.", "Charger les paramètres depuis FICHIER.",
     "Carregar parâmetros de ARQUIVO."},
    {"smisc_conntransferout_failed",
     "Die Verbindung konnte nicht an Korvane Lumaris übergeben werden",
     "Failed to transfer connection to Korvane Lumaris",
     "No se pudo transferir la conexión a Korvane Lumaris",
     "Échec du transfert de la connexion vers Korvane Lumaris",
     "Falha ao transferir a conexão para o Korvane Lumaris"},
    {"smisc_conntransferout_timeout",
     "Zeitüberschreitung beim Übergeben der Verbindung an Korvane Lumaris",
     "Timed out when transferring connection to Korvane Lumaris",
     "Se agotó el tiempo al transferir la conexión a Korvane Lumaris",
     "Délai dépassé lors du transfert de la connexion vers Korvane Lumaris",
     "Tempo esgotado ao transferir a conexão para o Korvane Lumaris"},
    {"smisc_corestatus_connnotify_timmeout",
     "Die Anzahl Sekunden, für die Verbindungs- und Trennungsmeldungen angezeigt werden, oder 0, "
     "um Meldungen abzuschalten.",
     "The number of seconds to display connection and disconnection notification messages for, or "
     "0 to disable notifications.",
     "El número de segundos que se muestran los mensajes de conexión y desconexión, o 0 para "
     "desactivar las notificaciones.",
     "Le nombre de secondes d'affichage des notifications de connexion et de déconnexion, ou 0 "
     "pour désactiver les notifications.",
     "O número de segundos de exibição das notificações de conexão e desconexão, ou 0 para "
     "desativar as notificações."},
    {"smisc_corestatus_connnotifyalways",
     "True angeben, um den Namen des verbundenen Benutzers während der ganzen Sitzung anzuzeigen, "
     "oder den des zuletzt verbundenen, wenn mehrere verbunden sind.",
     "Specify True to display the name of the connected user throughout the session, or the most "
     "recently connected if more than one.",
     "Especifique True para mostrar el nombre del usuario conectado durante toda la sesión, o el "
     "del último conectado si hay más de uno.",
     "Indiquez True pour afficher le nom de l'utilisateur connecté pendant toute la session, ou "
     "celui du dernier connecté s'il y en a plusieurs.",
     "Especifique True para exibir o nome do usuário conectado durante toda a sessão, ou o do "
     "último conectado se houver mais de um."},
    {"smisc_corestatus_connnotifystyle",
     "Der Stil der Verbindungs- und Trennungsmeldungen. Geben Sie eine durch Kommas getrennte "
     "Liste von null oder mehr der Werte Movable,Closable,Minimizable,NoSystem an.",
     "The style of connection and disconnection notification messages. Specify a comma-separated "
     "list of zero or more of Movable,Closable,Minimizable,NoSystem.",
     "El estilo de los mensajes de conexión y desconexión. Especifique una lista separada por "
     "comas de cero o más de Movable,Closable,Minimizable,NoSystem.",
     "Le style des notifications de connexion et de déconnexion. Indiquez une liste séparée par "
     "des virgules de zéro ou plusieurs valeurs parmi Movable,Closable,Minimizable,NoSystem.",
     "O estilo das notificações de conexão e desconexão. Especifique uma lista separada por "
     "vírgulas de zero ou mais de Movable,Closable,Minimizable,NoSystem."},
    {"smisc_corestatus_disable_close",
     "Die Option „Korvane Lumaris beenden“ im Kontextmenü deaktivieren.",
     "Disable the Stop Korvane Lumaris option on the shortcut menu.",
     "Desactivar la opción Detener Korvane Lumaris del menú contextual.",
     "Désactiver l'option Arrêter Korvane Lumaris du menu contextuel.",
     "Desativar a opção Parar o Korvane Lumaris no menu de atalho."},
    {"smisc_corestatus_disable_options",
     "Die Option „Optionen“ im Kontextmenü deaktivieren. Danach müssen Sie den entsprechenden "
     "Registrierungsschlüssel (Windows) oder die TVQ-Konfigurationsdatei (andere Plattformen) von "
     "Hand bearbeiten, um den Optionsdialog wieder aufrufen zu können.",
     "Disable the Options option on the shortcut menu. Note that if you do this you will need to "
     "manually edit the appropriate Registry key (Windows) or TVQ configuration file (other "
     "platforms) in order to access the Options dialog again.",
     "Desactivar la opción Opciones del menú contextual. Tenga en cuenta que, si lo hace, deberá "
     "editar manualmente la clave del Registro correspondiente (Windows) o el archivo de "
     "configuración de TVQ (otras plataformas) para volver a acceder al cuadro de diálogo "
     "Opciones.",
     "Désactiver l'option Options du menu contextuel. Notez que, dans ce cas, vous devrez modifier "
     "manuellement la clé de Registre correspondante (Windows) ou le fichier de configuration TVQ "
     "(autres plateformes) pour accéder de nouveau à la boîte de dialogue Options.",
     "Desativar a opção Opções no menu de atalho. Observe que, se fizer isso, será necessário "
     "editar manualmente a chave do Registro apropriada (Windows) ou o arquivo de configuração do "
     "TVQ (outras plataformas) para acessar novamente a caixa de diálogo Opções."},
    {"smisc_corestatus_disable_trayicon",
     "1 angeben, um das Symbol im Infobereich auszublenden, wenn keine Benutzer verbunden sind.",
     "Specify 1 to hide the icon in the notification area when no users are connected.",
     "Especifique 1 para ocultar el icono del área de notificación cuando no haya usuarios "
     "conectados.",
     "Indiquez 1 pour masquer l'icône de la zone de notification lorsqu'aucun utilisateur n'est "
     "connecté.",
     "Especifique 1 para ocultar o ícone da área de notificação quando não houver usuários "
     "conectados."},
    {"smisc_corestatus_quitonclose",
     "Korvane Lumaris beenden, wenn der Statusdialog geschlossen wird.",
     "Stop Korvane Lumaris if the status dialog is closed.",
     "Detener Korvane Lumaris si se cierra el cuadro de diálogo de estado.",
     "Arrêter Korvane Lumaris si la boîte de dialogue d'état est fermée.",
     "Parar o Korvane Lumaris se a caixa de diálogo de status for fechada."},
    {"smisc_ctrlcomms_disconnect_usage",
     "Alle Benutzer von einem vorhandenen Korvane Lumaris trennen.",
     "Disconnect all users from an existing Korvane Lumaris.",
     "Desconectar a todos los usuarios de un Korvane Lumaris existente.",
     "Déconnecter tous les utilisateurs d'un Korvane Lumaris existant.",
     "Desconectar todos os usuários de um Korvane Lumaris existente."},
    {"smisc_ctrlcomms_getconfig_usage",
     "Die Parameter abrufen, die in einer laufenden Instanz von Korvane Lumaris gelten.",
     "Fetch the parameters in effect on a running instance of Korvane Lumaris.",
     "Obtener los parámetros vigentes en una instancia en ejecución de Korvane Lumaris.",
     "Récupérer les paramètres en vigueur sur une instance en cours d'exécution de Korvane "
     "Lumaris.",
     "Obter os parâmetros em vigor em uma instância em execução do Korvane Lumaris."},
    {"smisc_ctrlcomms_getconnections_usage",
     "Eine Liste der aktiven Verbindungen zu Korvane Lumaris abrufen.",
     "Get a list of the active connections to Korvane Lumaris.",
     "Obtener una lista de las conexiones activas con Korvane Lumaris.",
     "Obtenir la liste des connexions actives à Korvane Lumaris.",
     "Obter uma lista das conexões ativas com o Korvane Lumaris."},
    {"smisc_ctrlcomms_reload_usage", "Die Parameter eines vorhandenen Korvane Lumaris neu laden.",
     "Reload the parameters of an existing Korvane Lumaris.",
     "Volver a cargar los parámetros de un Korvane Lumaris existente.",
     "Recharger les paramètres d'un Korvane Lumaris existant.",
     "Recarregar os parâmetros de um Korvane Lumaris existente."},
    {"smisc_ctrlcomms_setconfig_usage",
     "Parameter aus %S (oder \"-\" für die Standardeingabe) lesen und in einer einzelnen laufenden "
     "Instanz von Korvane Lumaris setzen; die Parameter werden beim nächsten Start von Korvane "
     "Lumaris nicht verwendet.",
     "Read parameters from %S (or \"-\" for stdin) and set them on a single running instance of "
     "Korvane Lumaris; the parameters will not be used when Korvane Lumaris next starts.",
     "Leer parámetros de %S (o \"-\" para la entrada estándar) y establecerlos en una única "
     "instancia en ejecución de Korvane Lumaris; los parámetros no se usarán la próxima vez que se "
     "inicie Korvane Lumaris.",
     "Lire les paramètres depuis %S (ou \"-\" pour l'entrée standard) et les appliquer à une seule "
     "instance en cours d'exécution de Korvane Lumaris ; les paramètres ne seront pas utilisés au "
     "prochain démarrage de Korvane Lumaris.",
     "Ler parâmetros de %S (ou \"-\" para a entrada padrão) e defini-los em uma única instância em "
     "execução do Korvane Lumaris; os parâmetros não serão usados na próxima vez que o Korvane "
     "Lumaris for iniciado."},
    {"smisc_ctrlcomms_showstatus_usage",
     "Den Statusdialog eines vorhandenen Korvane Lumaris anzeigen.",
     "Display the status dialog of an existing Korvane Lumaris.",
     "Mostrar el cuadro de diálogo de estado de un Korvane Lumaris existente.",
     "Afficher la boîte de dialogue d'état d'un Korvane Lumaris existant.",
     "Exibir a caixa de diálogo de status de um Korvane Lumaris existente."},
    {"smisc_ctrlcomms_stop_usage", "Einen vorhandenen Korvane Lumaris beenden.",
     "Stop an existing Korvane Lumaris.", "Detener un Korvane Lumaris existente.",
     "Arrêter un Korvane Lumaris existant.", "Parar um Korvane Lumaris existente."},
    {"smisc_desc_enableaudio", "Audio aktivieren", "Enable Audio", "Activar audio",
     "Activer l'audio", "Ativar áudio"},
    {"smisc_geometry_usage", "Legt die anfängliche Bildschirmgeometrie fest.",
     "Sets the initial display geometry.", "Establece la geometría inicial de la pantalla.",
     "Définit la géométrie initiale de l'affichage.", "Define a geometria inicial da tela."},
    {"smisc_instancecontrol_existing_found", "Vorhandener Server gefunden; Programm wird beendet.",
     "Existing server found; exiting.", "Se encontró un servidor existente; saliendo.",
     "Serveur existant trouvé ; fermeture.", "Servidor existente encontrado; saindo."},
    {"smisc_instancecontrol_usage",
     "Eine neue Instanz von Korvane Lumaris im Benutzermodus starten. Geben Sie -RfbPort an, um "
     "einen Portkonflikt zu vermeiden.",
     "Start a new instance of Korvane Lumaris in User Mode. Specify -RfbPort to avoid a port "
     "conflict.",
     "Iniciar una nueva instancia de Korvane Lumaris en modo de usuario. Especifique -RfbPort para "
     "evitar un conflicto de puertos.",
     "Démarrer une nouvelle instance de Korvane Lumaris en mode utilisateur. Indiquez -RfbPort "
     "pour éviter un conflit de ports.",
     "Iniciar uma nova instância do Korvane Lumaris no modo de usuário. Especifique -RfbPort para "
     "evitar um conflito de portas."},
    {"smisc_iplisten_event_ip_addr_desc",
     "Dieses Gerät nimmt TVQ-Verbindungen an, seine IP-Adressen können derzeit aber nicht "
     "ermittelt werden.",
     "This device is accepting TVQ connections but it is not currently possible to determine its "
     "IP addresses.",
     "Este dispositivo acepta conexiones TVQ, pero en este momento no es posible determinar sus "
     "direcciones IP.",
     "Cet appareil accepte les connexions TVQ, mais il est actuellement impossible de déterminer "
     "ses adresses IP.",
     "Este dispositivo está aceitando conexões TVQ, mas no momento não é possível determinar seus "
     "endereços IP."},
    {"smisc_iplisten_event_ip_addr_sol",
     "Bitte stellen Sie sicher, dass der Computer mit einem Netzwerk verbunden ist.",
     "Please make sure the computer is connected to a network.",
     "Asegúrese de que el equipo esté conectado a una red.",
     "Vérifiez que l'ordinateur est connecté à un réseau.",
     "Verifique se o computador está conectado a uma rede."},
    {"smisc_iplisten_event_ip_addr_title", "IP-Adressen können nicht ermittelt werden",
     "IP addresses cannot be determined", "No se pueden determinar las direcciones IP",
     "Impossible de déterminer les adresses IP", "Não é possível determinar os endereços IP"},
    {"smisc_iplisten_event_ip_parse_err_desc",
     "Der Parameter IpListenAddresses enthält einen Wert, der keine IP-Adresse ist.",
     "The IpListenAddresses parameter contains a value that is not an IP address.",
     "El parámetro IpListenAddresses contiene un valor que no es una dirección IP.",
     "Le paramètre IpListenAddresses contient une valeur qui n'est pas une adresse IP.",
     "O parâmetro IpListenAddresses contém um valor que não é um endereço IP."},
    {"smisc_iplisten_event_ip_parse_err_sol",
     "Geben Sie zur Behebung mindestens eine gültige IP-Adresse an, die diesem Gerät gehört, oder "
     "lassen Sie den Parameter leer, um an allen zu warten.",
     "To resolve this issue, specify at least one valid IP address this device owns, or leave the "
     "parameter empty to listen on all.",
     "Para resolver este problema, especifique al menos una dirección IP válida de este "
     "dispositivo, o deje el parámetro vacío para escuchar en todas.",
     "Pour résoudre ce problème, indiquez au moins une adresse IP valide appartenant à cet "
     "appareil, ou laissez le paramètre vide pour écouter sur toutes.",
     "Para resolver este problema, especifique pelo menos um endereço IP válido deste dispositivo, "
     "ou deixe o parâmetro vazio para escutar em todos."},
    {"smisc_iplisten_event_ip_parse_err_title",
     "Direkte TVQ-Verbindungen über %S können nicht angenommen werden",
     "Cannot listen for direct TVQ connections over %S",
     "No se pueden esperar conexiones TVQ directas a través de %S",
     "Impossible d'écouter les connexions TVQ directes via %S",
     "Não é possível aguardar conexões TVQ diretas via %S"},
    {"smisc_iplisten_event_rfb_err_desc",
     "Möglicherweise enthält der Parameter IpListenAddresses eine IP-Adresse, die diesem Gerät "
     "nicht gehört.",
     "This may be because the IpListenAddresses parameter contains an IP address that this device "
     "does not own.",
     "Puede deberse a que el parámetro IpListenAddresses contiene una dirección IP que no "
     "pertenece a este dispositivo.",
     "Cela peut être dû au fait que le paramètre IpListenAddresses contient une adresse IP qui "
     "n'appartient pas à cet appareil.",
     "Isso pode ocorrer porque o parâmetro IpListenAddresses contém um endereço IP que não "
     "pertence a este dispositivo."},
    {"smisc_iplisten_event_rfb_err_inuse_desc",
     "Der Port für direkte Verbindungen wird von einem anderen Programm oder Dienst verwendet. Zum "
     "Beispiel wartet möglicherweise bereits TVQ-kompatible Serversoftware eines Drittanbieters an "
     "diesem Port.",
     "The port on which to receive direct connections is in use by another program or service. For "
     "example, it may be that TVQ-compatible Server software from a third party is already "
     "listening on this port.",
     "El puerto para recibir conexiones directas está en uso por otro programa o servicio. Por "
     "ejemplo, puede que un software de servidor compatible con TVQ de otro fabricante ya esté "
     "escuchando en este puerto.",
     "Le port de réception des connexions directes est utilisé par un autre programme ou service. "
     "Par exemple, un logiciel serveur compatible TVQ d'un autre éditeur écoute peut-être déjà sur "
     "ce port.",
     "A porta para receber conexões diretas está em uso por outro programa ou serviço. Por "
     "exemplo, pode ser que um software de servidor compatível com TVQ de terceiros já esteja "
     "escutando nesta porta."},
    {"smisc_iplisten_event_rfb_err_inuse_sol",
     "Ändern Sie zur Behebung das andere Programm oder den anderen Dienst, oder wählen Sie einen "
     "neuen, eindeutigen Port.",
     "To resolve this issue, change the other program or service, or select a new, unique port.",
     "Para resolver este problema, cambie el otro programa o servicio, o seleccione un puerto "
     "nuevo y único.",
     "Pour résoudre ce problème, modifiez l'autre programme ou service, ou choisissez un nouveau "
     "port unique.",
     "Para resolver este problema, altere o outro programa ou serviço, ou selecione uma porta nova "
     "e exclusiva."},
    {"smisc_iplisten_event_rfb_err_inuse_title",
     "Ein Portkonflikt verhindert direkte TVQ-Verbindungen über %S",
     "Port conflict preventing direct TVQ connections over %S",
     "Un conflicto de puertos impide las conexiones TVQ directas a través de %S",
     "Un conflit de ports empêche les connexions TVQ directes via %S",
     "Um conflito de portas impede conexões TVQ diretas via %S"},
    {"smisc_iplisten_event_rfb_err_sol",
     "Prüfen Sie zuerst den Parameter IpListenAddresses und stellen Sie sicher, dass er nur "
     "IP-Adressen dieses Geräts enthält. Wenn das Problem dadurch nicht behoben wird, wenden Sie "
     "sich an den Support.",
     "In the first instance, examine the IpListenAddresses parameter and make sure it only "
     "contains IP addresses assigned to this device. If this does not resolve the issue, contact "
     "Support.",
     "En primer lugar, revise el parámetro IpListenAddresses y asegúrese de que solo contenga "
     "direcciones IP asignadas a este dispositivo. Si así no se resuelve el problema, póngase en "
     "contacto con el soporte técnico.",
     "Examinez d'abord le paramètre IpListenAddresses et vérifiez qu'il ne contient que des "
     "adresses IP attribuées à cet appareil. Si le problème persiste, contactez le support.",
     "Em primeiro lugar, examine o parâmetro IpListenAddresses e verifique se ele contém somente "
     "endereços IP atribuídos a este dispositivo. Se isso não resolver o problema, entre em "
     "contato com o suporte."},
    {"smisc_iplisten_event_rfb_err_title",
     "Direkte TVQ-Verbindungen über %S können nicht angenommen werden",
     "Cannot listen for direct TVQ connections over %S",
     "No se pueden esperar conexiones TVQ directas a través de %S",
     "Impossible d'écouter les connexions TVQ directes via %S",
     "Não é possível aguardar conexões TVQ diretas via %S"},
    {"smisc_iplisten_param_acceptrfb", "Direkte TVQ-Verbindungen über TCP/UDP erlauben.",
     "Allow direct TVQ connections over TCP/UDP.",
     "Permitir conexiones TVQ directas a través de TCP/UDP.",
     "Autoriser les connexions TVQ directes via TCP/UDP.",
     "Permitir conexões TVQ diretas via TCP/UDP."},
    {"smisc_iplisten_param_localhostonly",
     "Direkte TVQ-Verbindungen auf solche beschränken, die von diesem Gerät ausgehen.",
     "Restrict direct TVQ connections to those originating from this device.",
     "Restringir las conexiones TVQ directas a las que se originan en este dispositivo.",
     "Limiter les connexions TVQ directes à celles provenant de cet appareil.",
     "Restringir as conexões TVQ diretas às originadas neste dispositivo."},
    {"smisc_iplisten_param_protocols",
     "Liste der Protokolle, über die direkte Verbindungen angenommen werden (UDP, TCP)",
     "List of protocols via which to accept direct connections (UDP, TCP)",
     "Lista de protocolos por los que se aceptan conexiones directas (UDP, TCP)",
     "Liste des protocoles par lesquels accepter les connexions directes (UDP, TCP)",
     "Lista de protocolos pelos quais aceitar conexões diretas (UDP, TCP)"},
    {"smisc_iplisten_param_rfbport", "Port, an dem direkte TVQ-Verbindungen angenommen werden.",
     "Port on which to accept direct TVQ connections.",
     "Puerto en el que se aceptan conexiones TVQ directas.",
     "Port sur lequel accepter les connexions TVQ directes.",
     "Porta na qual aceitar conexões TVQ diretas."},
    {"smisc_permissionscontrol_param_permissions",
     "Eine durch Kommas getrennte Liste der Berechtigungen verbundener Benutzer. Jeder Eintrag hat "
     "die Form BENUTZER_ODER_GRUPPE:BERECHTIGUNGEN.",
     "A comma-separated list of permissions for connected users. Each entry in the list is of the "
     "form USER_OR_GROUP:PERMISSIONS.",
     "Una lista separada por comas de permisos para los usuarios conectados. Cada entrada de la "
     "lista tiene la forma USUARIO_O_GRUPO:PERMISOS.",
     "Une liste séparée par des virgules des autorisations des utilisateurs connectés. Chaque "
     "entrée est de la forme UTILISATEUR_OU_GROUPE:AUTORISATIONS.",
     "Uma lista separada por vírgulas de permissões para usuários conectados. Cada entrada da "
     "lista tem a forma USUARIO_OU_GRUPO:PERMISSOES."},
    {"smisc_powersettings_param_powerwarn", nullptr,
     "Warn if the system is set to sleep, or is on battery power.", nullptr, nullptr, nullptr},
    {"smisc_queryconnect_action_accept", "Annehmen", "Accept", "Aceptar", "Accepter", "Aceitar"},
    {"smisc_queryconnect_action_reject", "Ablehnen", "Reject", "Rechazar", "Refuser", "Rejeitar"},
    {"smisc_queryconnect_action_viewonly", "Nur Anzeige", "View-only", "Solo visualización",
     "Lecture seule", "Somente exibição"},
    {"smisc_queryconnect_already", "Eine andere Verbindung wird gerade geprüft.",
     "Another connection is currently being assessed.",
     "Otra conexión se está evaluando en este momento.",
     "Une autre connexion est en cours d'évaluation.",
     "Outra conexão está sendo avaliada no momento."},
    {"smisc_queryconnect_consequence",
     "Wenn Sie in den nächsten %1$D Sekunden nichts tun, wird die Anfrage %2$S.",
     "If you do nothing within the next %1$D seconds then the request will be %2$S.",
     "Si no hace nada en los próximos %1$D segundos, la solicitud será %2$S.",
     "Si vous ne faites rien dans les %1$D prochaines secondes, la demande sera %2$S.",
     "Se você não fizer nada nos próximos %1$D segundos, a solicitação será %2$S."},
    {"smisc_queryconnect_failed",
     "Der Computerbenutzer konnte nicht gefragt werden, ob er die Verbindung annimmt",
     "Unable to query the computer user to accept the connection",
     "No se pudo preguntar al usuario del equipo si acepta la conexión",
     "Impossible de demander à l'utilisateur de l'ordinateur d'accepter la connexion",
     "Não foi possível perguntar ao usuário do computador se aceita a conexão"},
    {"smisc_queryconnect_header", "TVQ-Verbindungsanfrage", "TVQ connection request",
     "Solicitud de conexión TVQ", "Demande de connexion TVQ", "Solicitação de conexão TVQ"},
    {"smisc_queryconnect_param_message",
     "Meldung für die Verbindungsabfrage, höchstens 4096 UTF-8-Bytes. Eine sehr eingeschränkte "
     "Form von HTML wird unterstützt. Die Zeichen &<>\"' müssen wie in HTML maskiert werden.",
     "Message to use on query connect prompt, maximum length 4096 utf-8 bytes. A very restricted "
     "form of HTML is supported. The characters &<>\"' must be quoted as in HTML.",
     "Mensaje del aviso de consulta de conexión, longitud máxima de 4096 bytes UTF-8. Se admite "
     "una forma muy restringida de HTML. Los caracteres &<>\"' deben escaparse como en HTML.",
     "Message de l'invite de demande de connexion, longueur maximale de 4096 octets UTF-8. Une "
     "forme très restreinte de HTML est prise en charge. Les caractères &<>\"' doivent être "
     "échappés comme en HTML.",
     "Mensagem do aviso de consulta de conexão, comprimento máximo de 4096 bytes UTF-8. Uma forma "
     "muito restrita de HTML é suportada. Os caracteres &<>\"' devem ser escapados como em HTML."},
    {"smisc_queryconnect_param_queryconnect",
     "Für jeden sich verbindenden Benutzer eine Annehmen/Ablehnen-Abfrage anzeigen, sodass die "
     "Verbindung angenommen, abgelehnt oder auf Nur-Anzeige beschränkt werden kann („betreuter "
     "Zugriff“).",
     "Show an accept/reject prompt for every connecting user, allowing the connection to be "
     "accepted, rejected, or made view-only (\"attended access\").",
     "Mostrar un aviso de aceptar/rechazar para cada usuario que se conecta, de modo que la "
     "conexión pueda aceptarse, rechazarse o hacerse de solo visualización (\"acceso atendido\").",
     "Afficher une invite d'acceptation/refus pour chaque utilisateur qui se connecte, permettant "
     "d'accepter, de refuser ou de limiter la connexion à la lecture seule (« accès assisté »).",
     "Mostrar um aviso de aceitar/rejeitar para cada usuário que se conecta, permitindo que a "
     "conexão seja aceita, rejeitada ou tornada somente de exibição (\"acesso assistido\")."},
    {"smisc_queryconnect_param_queryifloggedon",
     "Die Annehmen/Ablehnen-Abfrage nur anzeigen, wenn wahrscheinlich ein Benutzer anwesend ist, "
     "der antworten kann.",
     "Only show the accept/reject prompt if there is likely to be a user present to respond.",
     "Mostrar el aviso de aceptar/rechazar solo si es probable que haya un usuario presente para "
     "responder.",
     "N'afficher l'invite d'acceptation/refus que si un utilisateur est probablement présent pour "
     "répondre.",
     "Mostrar o aviso de aceitar/rejeitar somente se for provável que haja um usuário presente "
     "para responder."},
    {"smisc_queryconnect_param_queryofferviewonly",
     "In der Annehmen/Ablehnen-Abfrage die Wahl „Nur Anzeige“ anbieten.",
     "Offer a view-only choice in the accept/reject prompt.",
     "Ofrecer la opción de solo visualización en el aviso de aceptar/rechazar.",
     "Proposer un choix en lecture seule dans l'invite d'acceptation/refus.",
     "Oferecer uma opção somente de exibição no aviso de aceitar/rejeitar."},
    {"smisc_queryconnect_param_timeout",
     "Die Anzahl Sekunden, für die die Annehmen/Ablehnen-Abfrage angezeigt wird, bevor "
     "Verbindungen automatisch die Berechtigungen aus QueryTimeoutRights erhalten.",
     "The number of seconds to show the accept/reject prompt for, before connections are "
     "automatically granted QueryTimeoutRights permissions.",
     "El número de segundos que se muestra el aviso de aceptar/rechazar antes de que las "
     "conexiones reciban automáticamente los permisos de QueryTimeoutRights.",
     "Le nombre de secondes pendant lesquelles l'invite d'acceptation/refus est affichée avant que "
     "les connexions reçoivent automatiquement les autorisations QueryTimeoutRights.",
     "O número de segundos durante os quais o aviso de aceitar/rejeitar é exibido antes que as "
     "conexões recebam automaticamente as permissões de QueryTimeoutRights."},
    {"smisc_queryconnect_param_timeoutrights",
     "Die Berechtigungen für Verbindungen, die nicht innerhalb von QueryConnectTimeout Sekunden "
     "angenommen oder abgelehnt werden. Leer lassen, um solche Verbindungen abzulehnen.",
     "Specify the permissions for connections which are not accepted or rejected within "
     "QueryConnectTimeout seconds. Leave empty to reject connections.",
     "Especifique los permisos de las conexiones que no se acepten ni rechacen en "
     "QueryConnectTimeout segundos. Déjelo vacío para rechazar las conexiones.",
     "Indiquez les autorisations des connexions qui ne sont ni acceptées ni refusées dans les "
     "QueryConnectTimeout secondes. Laissez vide pour refuser les connexions.",
     "Especifique as permissões das conexões que não forem aceitas nem rejeitadas em "
     "QueryConnectTimeout segundos. Deixe vazio para rejeitar as conexões."},
    {"smisc_queryconnect_prompt_admin_marked_up",
     "Ein Administrator bittet um Fernzugriff auf Ihren Computer.",
     "An administrator is requesting remote access to your computer.",
     "Un administrador solicita acceso remoto a su equipo.",
     "Un administrateur demande un accès à distance à votre ordinateur.",
     "Um administrador está solicitando acesso remoto ao seu computador."},
    {"smisc_queryconnect_prompt_anon_marked_up",
     "Ein anonymer Benutzer bittet um Fernzugriff auf Ihren Computer.",
     "An anonymous user is requesting remote access to your computer.",
     "Un usuario anónimo solicita acceso remoto a su equipo.",
     "Un utilisateur anonyme demande un accès à distance à votre ordinateur.",
     "Um usuário anônimo está solicitando acesso remoto ao seu computador."},
    {"smisc_queryconnect_prompt_guest_marked_up",
     "Ein Gastbenutzer bittet um Fernzugriff auf Ihren Computer.",
     "A guest user is requesting remote access to your computer.",
     "Un usuario invitado solicita acceso remoto a su equipo.",
     "Un utilisateur invité demande un accès à distance à votre ordinateur.",
     "Um usuário convidado está solicitando acesso remoto ao seu computador."},
    {"smisc_queryconnect_prompt_inputonly_marked_up",
     "Ein Benutzer nur mit Eingabe bittet um Fernzugriff auf Ihren Computer.",
     "An input-only user is requesting remote access to your computer.",
     "Un usuario solo de entrada solicita acceso remoto a su equipo.",
     "Un utilisateur en saisie seule demande un accès à distance à votre ordinateur.",
     "Um usuário somente de entrada está solicitando acesso remoto ao seu computador."},
    {"smisc_queryconnect_prompt_name_marked_up_fmt",
     "Benutzer „%S“ bittet um Fernzugriff auf Ihren Computer.",
     "User \"%S\" is requesting remote access to your computer.",
     "El usuario \"%S\" solicita acceso remoto a su equipo.",
     "L'utilisateur « %S » demande un accès à distance à votre ordinateur.",
     "O usuário \"%S\" está solicitando acesso remoto ao seu computador."},
    {"smisc_queryconnect_prompt_viewonly_marked_up",
     "Ein Benutzer nur mit Anzeige bittet um Fernzugriff auf Ihren Computer.",
     "A view-only user is requesting remote access to your computer.",
     "Un usuario solo de visualización solicita acceso remoto a su equipo.",
     "Un utilisateur en lecture seule demande un accès à distance à votre ordinateur.",
     "Um usuário somente de exibição está solicitando acesso remoto ao seu computador."},
    {"smisc_queryconnect_text_accepted", "angenommen", "accepted", "aceptada", "acceptée",
     "aceita"},
    {"smisc_queryconnect_text_rejected", "abgelehnt", "rejected", "rechazada", "refusée",
     "rejeitada"},
    {"smisc_queryconnect_title", "Korvane Lumaris - Verbindungsanfrage",
     "Korvane Lumaris - Connection Request", "Korvane Lumaris - Solicitud de conexión",
     "Korvane Lumaris - Demande de connexion", "Korvane Lumaris - Solicitação de conexão"},
    {"smisc_rootsecurity_param_rootsecurity",
     "Gilt nicht für Korvane Lumaris im Dienstmodus. Die Systemanmeldedaten verbindender Benutzer "
     "vor einem Besitzer des Korvane-Lumaris-Prozesses schützen, der nicht root ist.",
     "Not applicable to Korvane Lumaris in Service Mode. Protect the system credentials of "
     "connecting users from a Korvane Lumaris process owner who is not root.",
     "No se aplica a Korvane Lumaris en modo de servicio. Proteger las credenciales del sistema de "
     "los usuarios que se conectan frente a un propietario del proceso de Korvane Lumaris que no "
     "sea root.",
     "Ne s'applique pas à Korvane Lumaris en mode service. Protéger les identifiants système des "
     "utilisateurs qui se connectent contre un propriétaire du processus Korvane Lumaris qui n'est "
     "pas root.",
     "Não se aplica ao Korvane Lumaris no modo de serviço. Proteger as credenciais do sistema dos "
     "usuários que se conectam contra um proprietário do processo do Korvane Lumaris que não seja "
     "root."},
    {"smisc_rsakey_event_no_signature_desc",
     "Sie sollten die Ursache dafür klären, bevor Sie einen neuen privaten Schlüssel erzeugen.",
     "You should determine why this has happened before you generate a new private key.",
     "Debe averiguar por qué ha ocurrido esto antes de generar una nueva clave privada.",
     "Vous devez déterminer pourquoi cela s'est produit avant de générer une nouvelle clé privée.",
     "Você deve determinar por que isso aconteceu antes de gerar uma nova chave privada."},
    {"smisc_rsakey_event_no_signature_sol",
     "Um einen neuen privaten Schlüssel zu erzeugen, beenden Sie Korvane Lumaris und starten Sie "
     "es neu.",
     "To generate a new private key, stop and restart Korvane Lumaris.",
     "Para generar una nueva clave privada, detenga y reinicie Korvane Lumaris.",
     "Pour générer une nouvelle clé privée, arrêtez puis redémarrez Korvane Lumaris.",
     "Para gerar uma nova chave privada, pare e reinicie o Korvane Lumaris."},
    {"smisc_rsakey_event_no_signature_title", "Privater Schlüssel fehlt oder ist beschädigt",
     "Missing or corrupt private key", "Clave privada ausente o dañada",
     "Clé privée manquante ou endommagée", "Chave privada ausente ou corrompida"},
    {"smisc_rsakey_generating", "Sicherer Schlüssel wird erzeugt. Bitte warten...",
     "Generating secure key.  Please wait...", "Generando una clave segura. Espere...",
     "Génération d'une clé sécurisée. Veuillez patienter...", "Gerando chave segura. Aguarde..."},
    {"smisc_rsakeyfile_param_privatekeyfile", "Datei mit dem privaten RSA-Schlüssel.",
     "File containing the RSA private key.", "Archivo que contiene la clave privada RSA.",
     "Fichier contenant la clé privée RSA.", "Arquivo que contém a chave privada RSA."},
    {"smisc_rsakeygenerate_usage",
     "Einen privaten RSA-Schlüssel erzeugen und speichern; \"force\" überschreibt einen "
     "vorhandenen Schlüssel. Rsa*-Parameter können vorher angegeben werden (insbesondere "
     "RsaModulusBits).",
     "Generate and store an RSA private key; \"force\" overwrites an existing key. Rsa* parameters "
     "may be specified first (in particular RsaModulusBits).",
     "Generar y guardar una clave privada RSA; \"force\" sobrescribe una clave existente. Se "
     "pueden especificar antes parámetros Rsa* (en particular RsaModulusBits).",
     "Générer et enregistrer une clé privée RSA ; \"force\" écrase une clé existante. Des "
     "paramètres Rsa* peuvent être indiqués avant (en particulier RsaModulusBits).",
     "Gerar e armazenar uma chave privada RSA; \"force\" substitui uma chave existente. Parâmetros "
     "Rsa* podem ser especificados antes (em particular RsaModulusBits)."},
    {"smisc_securitytvqauth_event_no_password_desc",
     "Korvane Lumaris ist für die TVQ-Authentifizierung eingerichtet, es wurde aber kein Kennwort "
     "angegeben. Benutzer können sich nicht verbinden.",
     "Korvane Lumaris has been configured to use TVQ authentication, but no password has been "
     "specified. Users will not be able to connect.",
     "Korvane Lumaris se ha configurado para usar la autenticación TVQ, pero no se ha especificado "
     "ninguna contraseña. Los usuarios no podrán conectarse.",
     "Korvane Lumaris a été configuré pour utiliser l'authentification TVQ, mais aucun mot de "
     "passe n'a été indiqué. Les utilisateurs ne pourront pas se connecter.",
     "O Korvane Lumaris foi configurado para usar a autenticação TVQ, mas nenhuma senha foi "
     "especificada. Os usuários não poderão se conectar."},
    {"smisc_securitytvqauth_event_no_password_sol",
     "Richten Sie zur Behebung die TVQ-Authentifizierung mit einem Kennwort ein.",
     "To resolve this issue, configure TVQ authentication to specify a password.",
     "Para resolver este problema, configure la autenticación TVQ con una contraseña.",
     "Pour résoudre ce problème, configurez l'authentification TVQ avec un mot de passe.",
     "Para resolver este problema, configure a autenticação TVQ com uma senha."},
    {"smisc_securitytvqauth_event_no_password_title",
     "Kein Kennwort für die TVQ-Authentifizierung angegeben",
     "No password specified for TVQ authentication",
     "No se ha especificado ninguna contraseña para la autenticación TVQ",
     "Aucun mot de passe indiqué pour l'authentification TVQ",
     "Nenhuma senha especificada para a autenticação TVQ"},
    {"smisc_serverapp_system_suspended",
     "Ihre Verbindung wurde getrennt, weil der Korvane-Lumaris-Computer heruntergefahren wurde.",
     "You have been disconnected because the Korvane Lumaris computer has powered down.",
     "Se le ha desconectado porque el equipo de Korvane Lumaris se ha apagado.",
     "Vous avez été déconnecté car l'ordinateur Korvane Lumaris s'est éteint.",
     "Você foi desconectado porque o computador do Korvane Lumaris foi desligado."},
    {"smisc_service_not_directly",
     "Korvane Lumaris im Dienstmodus ist nicht für den direkten Start vorgesehen.",
     "Korvane Lumaris in Service Mode is not intended to be run directly.",
     "Korvane Lumaris en modo de servicio no está pensado para ejecutarse directamente.",
     "Korvane Lumaris en mode service n'est pas destiné à être exécuté directement.",
     "O Korvane Lumaris no modo de serviço não se destina a ser executado diretamente."},
    {"smisc_showstatus_usage", "Statusdialog beim Start anzeigen.",
     "Show status dialog at startup.", "Mostrar el cuadro de diálogo de estado al iniciar.",
     "Afficher la boîte de dialogue d'état au démarrage.",
     "Mostrar a caixa de diálogo de status na inicialização."},
    {"smisc_smoduleguestlogin_param_enablemenu",
     "Die Option „Gastzugriff“ im Kontextmenü standardmäßig einschalten.",
     "Turn on the Guest Access option on the shortcut menu by default.",
     "Activar de forma predeterminada la opción Acceso de invitado del menú contextual.",
     "Activer par défaut l'option Accès invité du menu contextuel.",
     "Ativar por padrão a opção Acesso de convidado no menu de atalho."},
    {"smisc_suimoduleaddclient_mi_connect", "Mit Listening Halvorn verbinden...",
     "Connect to Listening Halvorn...", "Conectar a Listening Halvorn...",
     "Se connecter à Listening Halvorn...", "Conectar ao Listening Halvorn..."},
    {"smisc_suimoduledisconnectclient_mi_disconnect", "Verbundene Benutzer trennen",
     "Disconnect connected users", "Desconectar a los usuarios conectados",
     "Déconnecter les utilisateurs connectés", "Desconectar os usuários conectados"},
    {"smisc_suimoduleguestlogin_mi_guest", "Gastzugriff", "Guest Access", "Acceso de invitado",
     "Accès invité", "Acesso de convidado"},
    {"smisc_ui_notify_connected_fmt", "Verbunden: %S", "Connected: %S", "Conectado: %S",
     "Connecté : %S", "Conectado: %S"},
    {"smisc_ui_notify_disconnected_fmt", "Getrennt: %S", "Disconnected: %S", "Desconectado: %S",
     "Déconnecté : %S", "Desconectado: %S"},
    {"smisc_ui_status_noconns", "Keine Benutzer verbunden.", "No users connected.",
     "No hay usuarios conectados.", "Aucun utilisateur connecté.", "Nenhum usuário conectado."},
    {"smisc_upv_event_bad_auth", "Authentifizierungsverfahren nicht unterstützt",
     "Authentication scheme not supported", "Esquema de autenticación no admitido",
     "Schéma d'authentification non pris en charge", "Esquema de autenticação não suportado"},
    {"smisc_upv_event_bad_auth_desc",
     "Die Einstellung Authentication nennt ein Verfahren, das derzeit von keiner aktivierten "
     "Funktion angeboten wird. Benutzer können sich damit nicht anmelden.",
     "The Authentication setting names a scheme that no enabled feature currently provides. "
     "Users cannot authenticate with it.",
     "El ajuste Authentication nombra un esquema que ninguna función activada ofrece "
     "actualmente. Los usuarios no pueden autenticarse con él.",
     "Le paramètre Authentication nomme un schéma qu'aucune fonction activée ne fournit "
     "actuellement. Les utilisateurs ne peuvent pas s'authentifier avec celui-ci.",
     "A configuração Authentication indica um esquema que nenhum recurso ativado oferece no "
     "momento. Os usuários não podem se autenticar com ele."},
    {"smisc_upv_event_bad_auth_sol",
     "Wählen Sie ein unterstütztes Authentifizierungsverfahren, um dieses Problem zu beheben.",
     "To resolve this issue, select a supported authentication scheme.",
     "Para resolver este problema, seleccione un esquema de autenticación admitido.",
     "Pour résoudre ce problème, sélectionnez un schéma d'authentification pris en charge.",
     "Para resolver este problema, selecione um esquema de autenticação suportado."},
    {"smisc_upv_event_no_auth_desc",
     "Korvane Lumaris ist so eingerichtet, dass Verbindungen ohne Kennworteingabe angenommen "
     "werden. Ihr Computer ist dadurch für Portscan-Angriffe anfällig und könnte ohne Ihre "
     "Zustimmung gesteuert werden.",
     "Korvane Lumaris has been configured to accept connections without requiring users to enter a "
     "password. This means your computer will be vulnerable to port scanning attacks, and could be "
     "controlled without your consent.",
     "Korvane Lumaris se ha configurado para aceptar conexiones sin que los usuarios introduzcan "
     "una contraseña. Esto significa que su equipo será vulnerable a ataques de exploración de "
     "puertos y podría controlarse sin su consentimiento.",
     "Korvane Lumaris a été configuré pour accepter les connexions sans que les utilisateurs "
     "saisissent de mot de passe. Votre ordinateur sera donc vulnérable aux attaques par balayage "
     "de ports et pourra être contrôlé sans votre consentement.",
     "O Korvane Lumaris foi configurado para aceitar conexões sem exigir que os usuários digitem "
     "uma senha. Isso significa que seu computador ficará vulnerável a ataques de varredura de "
     "portas e poderá ser controlado sem o seu consentimento."},
    {"smisc_upv_event_no_auth_sol",
     "Das Abschalten des Kennwortschutzes wird für einen mit dem Internet verbundenen Computer nie "
     "empfohlen. Wählen Sie zur Behebung ein geeignetes Authentifizierungsverfahren.",
     "Please note turning password protection off is never recommended for a computer connected to "
     "the Internet. To resolve this issue, select a suitable authentication scheme.",
     "Tenga en cuenta que nunca se recomienda desactivar la protección por contraseña en un equipo "
     "conectado a Internet. Para resolver este problema, seleccione un esquema de autenticación "
     "adecuado.",
     "Notez qu'il n'est jamais recommandé de désactiver la protection par mot de passe sur un "
     "ordinateur connecté à Internet. Pour résoudre ce problème, choisissez un mode "
     "d'authentification adapté.",
     "Observe que desativar a proteção por senha nunca é recomendado para um computador conectado "
     "à Internet. Para resolver este problema, selecione um esquema de autenticação adequado."},
    {"smisc_upv_event_no_auth_title", "Korvane Lumaris ist nicht kennwortgeschützt",
     "Korvane Lumaris is not password-protected",
     "Korvane Lumaris no está protegido por contraseña",
     "Korvane Lumaris n'est pas protégé par mot de passe",
     "O Korvane Lumaris não está protegido por senha"},

};

std::atomic<int> calls{0};

}  // namespace

const loc::CatalogueText* smiscMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  return kMessages;
}

int registerTranslations() {
  int n = calls.fetch_add(1) + 1;
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  return n;
}

}  // namespace smisc
