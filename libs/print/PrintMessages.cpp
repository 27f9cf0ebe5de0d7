/*
 * Supplies the printing texts in five languages and adds them to the program's localisation
 * catalogue. A row holds the key and then the German, English, Spanish, French and Portuguese
 * text, told apart by position alone. registerPrintTranslations() adds the table on its first call
 * and merely counts later ones, while printMessages() gives direct read access to the same rows
 * without registering them. The table is constant, so the call counter is the only state that
 * changes.
 */
#include "libs/print/PrintMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace print {

namespace {

// Number of calls to registerPrintTranslations() so far; printMessages() does not touch it. It is
// atomic because the first call has to be told from the others even when several threads register
// at once. Its constant starting value is in place before any constructor of a global object runs,
// so registering from such a constructor also counts from 0.
std::atomic<int> calls{0};

// Ascending byte order of the keys.
const loc::CatalogueText kMessages[] = {
    {"print_c_param_changeserverdefaultprinter",
     "Den Standarddrucker des entfernten Geräts in den Standarddrucker dieses Geräts ändern, "
     "sofern unterstützt.",
     "Change the remote device's default printer to the default printer of this device, if "
     "supported.",
     "Cambiar la impresora predeterminada del dispositivo remoto por la impresora "
     "predeterminada de este dispositivo, si es compatible.",
     "Remplacer l'imprimante par défaut de l'appareil distant par l'imprimante par défaut de "
     "cet appareil, si cela est pris en charge.",
     "Alterar a impressora padrão do dispositivo remoto para a impressora padrão deste "
     "dispositivo, se houver suporte."},
    {"print_c_param_enableremoteprinting",
     "Drucken auf einem lokalen Drucker erlauben, sofern unterstützt.",
     "Allow printing to a local printer, if supported.",
     "Permitir imprimir en una impresora local, si es compatible.",
     "Autoriser l'impression sur une imprimante locale, si cela est pris en charge.",
     "Permitir a impressão em uma impressora local, se houver suporte."},
    {"print_c_param_scaleprintoutput",
     "Druckausgabe an das Papierformat des Druckers dieses Geräts anpassen.",
     "Scale print output to the paper size of this device's printer.",
     "Ajustar la salida de impresión al tamaño del papel de la impresora de este dispositivo.",
     "Adapter l'impression au format de papier de l'imprimante de cet appareil.",
     "Ajustar a saída de impressão ao tamanho do papel da impressora deste dispositivo."},
    {"print_coptionsprint_default", "Als Standarddrucker auf dem entfernten Gerät festlegen",
     "Make it the default printer on the remote device",
     "Convertirla en la impresora predeterminada del dispositivo remoto",
     "En faire l'imprimante par défaut de l'appareil distant",
     "Torná-la a impressora padrão no dispositivo remoto"},
    {"print_coptionsprint_disabled_info",
     "Ihr Drucker wird nicht freigegeben.\n\nDrucken ist nicht verfügbar.",
     "Your printer will not be shared.\n\nPrinting will not be available.",
     "Su impresora no se compartirá.\n\nLa impresión no estará disponible.",
     "Votre imprimante ne sera pas partagée.\n\nL'impression ne sera pas disponible.",
     "Sua impressora não será compartilhada.\n\nA impressão não estará disponível."},
    {"print_coptionsprint_enabled", "Meinen Standarddrucker freigeben", "Share my default printer",
     "Compartir mi impresora predeterminada", "Partager mon imprimante par défaut",
     "Compartilhar minha impressora padrão"},
    {"print_coptionsprint_enabled_default_info",
     "Ihr Standarddrucker wird als '%S' freigegeben.\n\nDieser Drucker wird, solange Sie "
     "verbunden sind, zum Standarddrucker des entfernten Geräts.",
     "Your default printer will be shared as '%S'.\n\nThis printer will be made the remote "
     "device's default printer while you are connected.",
     "Su impresora predeterminada se compartirá como '%S'.\n\nEsta impresora será la impresora "
     "predeterminada del dispositivo remoto mientras esté conectado.",
     "Votre imprimante par défaut sera partagée sous le nom '%S'.\n\nCette imprimante deviendra "
     "l'imprimante par défaut de l'appareil distant tant que vous serez connecté.",
     "Sua impressora padrão será compartilhada como '%S'.\n\nEsta impressora será a impressora "
     "padrão do dispositivo remoto enquanto você estiver conectado."},
    {"print_coptionsprint_enabled_info",
     "Ihr Standarddrucker wird als '%S' freigegeben.\n\nDer Standarddrucker des entfernten "
     "Geräts wird nicht geändert.",
     "Your default printer will be shared as '%S'.\n\nThe remote device's default printer will "
     "not be changed.",
     "Su impresora predeterminada se compartirá como '%S'.\n\nLa impresora predeterminada del "
     "dispositivo remoto no se cambiará.",
     "Votre imprimante par défaut sera partagée sous le nom '%S'.\n\nL'imprimante par défaut de "
     "l'appareil distant ne sera pas modifiée.",
     "Sua impressora padrão será compartilhada como '%S'.\n\nA impressora padrão do dispositivo "
     "remoto não será alterada."},
    {"print_coptionsprint_no_default_info",
     "Es gibt keinen Standarddrucker\n\nDrucken ist erst verfügbar, wenn Sie vor dem Verbinden "
     "mit dem entfernten Gerät einen Drucker installieren.",
     "There is no default printer\n\nPrinting will not be available unless you install a "
     "printer before you connect to the remote device.",
     "No hay ninguna impresora predeterminada\n\nLa impresión no estará disponible a menos que "
     "instale una impresora antes de conectarse al dispositivo remoto.",
     "Il n'y a pas d'imprimante par défaut\n\nL'impression ne sera disponible que si vous "
     "installez une imprimante avant de vous connecter à l'appareil distant.",
     "Não há impressora padrão\n\nA impressão não estará disponível, a menos que você instale "
     "uma impressora antes de se conectar ao dispositivo remoto."},
    {"print_coptionsprint_title", "Drucken", "Printing", "Impresión", "Impression", "Impressão"},
    {"print_coptionsprint_unavailable_cups_info",
     "Drucken ist nicht verfügbar, da das CUPS-Drucksystem auf diesem Computer nicht "
     "installiert ist.",
     "Printing is not available because the CUPS print system is not installed on this "
     "computer.",
     "La impresión no está disponible porque el sistema de impresión CUPS no está instalado en "
     "este equipo.",
     "L'impression n'est pas disponible car le système d'impression CUPS n'est pas installé sur "
     "cet ordinateur.",
     "A impressão não está disponível porque o sistema de impressão CUPS não está instalado "
     "neste computador."},
    {"print_optionsprinting_changedefault", "Änderung des Standarddruckers &zulassen",
     "&Allow the default printer to be changed",
     "&Permitir que se cambie la impresora predeterminada",
     "&Autoriser la modification de l'imprimante par défaut",
     "&Permitir que a impressora padrão seja alterada"},
    {"print_optionsprinting_disabled", "Drucken ist global deaktiviert.",
     "Printing is globally disabled.", "La impresión está deshabilitada globalmente.",
     "L'impression est désactivée globalement.", "A impressão está desabilitada globalmente."},
    {"print_optionsprinting_enable_change",
     "Ändern Sie dies auf der Seite „Benutzer und Berechtigungen“",
     "Change this on the Users & Permissions page", "Cambie esto en la página Usuarios y permisos",
     "Modifiez ce paramètre sur la page Utilisateurs et autorisations",
     "Altere isto na página Usuários e permissões"},
    {"print_optionsprinting_enabled", "Drucken ist global aktiviert.",
     "Printing is globally enabled.", "La impresión está habilitada globalmente.",
     "L'impression est activée globalement.", "A impressão está habilitada globalmente."},
    {"print_optionsprinting_help_default",
     "Der Standarddrucker dieses Computers wird in den lokalen Drucker des ersten Benutzers "
     "geändert, der sich verbindet.",
     "This computer's default printer will be changed to the local printer of the first user "
     "who connects.",
     "La impresora predeterminada de este equipo se cambiará por la impresora local del primer "
     "usuario que se conecte.",
     "L'imprimante par défaut de cet ordinateur sera remplacée par l'imprimante locale du "
     "premier utilisateur qui se connecte.",
     "A impressora padrão deste computador será alterada para a impressora local do primeiro "
     "usuário que se conectar."},
    {"print_optionsprinting_help_not_default",
     "Der Standarddrucker dieses Computers wird nicht geändert. Verbundene Benutzer müssen beim "
     "Drucken ihren lokalen Drucker ausdrücklich auswählen.",
     "This computer's default printer will not be changed. Connected users must explicitly "
     "select their local printer at print time.",
     "La impresora predeterminada de este equipo no se cambiará. Los usuarios conectados deben "
     "seleccionar explícitamente su impresora local al imprimir.",
     "L'imprimante par défaut de cet ordinateur ne sera pas modifiée. Les utilisateurs "
     "connectés doivent choisir explicitement leur imprimante locale au moment d'imprimer.",
     "A impressora padrão deste computador não será alterada. Os usuários conectados devem "
     "selecionar explicitamente sua impressora local ao imprimir."},
    {"print_optionsprinting_title", "Drucken", "Printing", "Impresión", "Impression", "Impressão"},
    {"print_param_allow_changedefaultprinter",
     "Wenn Drucken aktiviert ist, den Standarddrucker dieses Computers in den lokalen Drucker "
     "des ersten verbundenen Benutzers ändern.",
     "If printing is enabled, change this computer's default printer to the local printer of "
     "the first connected user.",
     "Si la impresión está habilitada, cambiar la impresora predeterminada de este equipo por "
     "la impresora local del primer usuario conectado.",
     "Si l'impression est activée, remplacer l'imprimante par défaut de cet ordinateur par "
     "l'imprimante locale du premier utilisateur connecté.",
     "Se a impressão estiver habilitada, alterar a impressora padrão deste computador para a "
     "impressora local do primeiro usuário conectado."},
    {"print_param_enableremoteprinting",
     "Verbundenen Benutzern erlauben, direkt auf ihren lokalen Druckern zu drucken.",
     "Allow connected users to print directly to their local printers.",
     "Permitir que los usuarios conectados impriman directamente en sus impresoras locales.",
     "Autoriser les utilisateurs connectés à imprimer directement sur leurs imprimantes "
     "locales.",
     "Permitir que os usuários conectados imprimam diretamente em suas impressoras locais."},
    {"print_permission_desc", "Auf einem lokalen Drucker drucken", "Print to a local printer",
     "Imprimir en una impresora local", "Imprimer sur une imprimante locale",
     "Imprimir em uma impressora local"},
    {"print_printerdriver_event_nobackend_desc",
     "Das CUPS-Backend-Programm ktvq (ktvqprintbackend) fehlt oder ist nicht als Programm von "
     "root installiert, das nur root ausführen darf. Drucken ist ausgeschaltet; alles andere "
     "funktioniert weiter.",
     "The CUPS backend program ktvq (ktvqprintbackend) is missing or not installed as root's, "
     "executable by root alone. Printing is off; everything else works on.",
     "El programa backend de CUPS ktvq (ktvqprintbackend) falta o no está instalado como "
     "programa de root que solo root puede ejecutar. La impresión está desactivada; todo lo "
     "demás sigue funcionando.",
     "Le programme backend CUPS ktvq (ktvqprintbackend) est absent ou n'est pas installé comme "
     "programme de root exécutable par root seul. L'impression est désactivée ; tout le reste "
     "continue de fonctionner.",
     "O programa backend do CUPS ktvq (ktvqprintbackend) está ausente ou não está instalado "
     "como programa de root que só o root pode executar. A impressão está desativada; todo o "
     "resto continua a funcionar."},
    {"print_printerdriver_event_nobackend_sol",
     "Installieren Sie ktvqprintbackend als root unter dem angegebenen Pfad mit dem Modus 0700 "
     "und starten Sie den Server neu.",
     "Install ktvqprintbackend as root at the path shown, with mode 0700, and restart the "
     "server.",
     "Instale ktvqprintbackend como root en la ruta indicada, con el modo 0700, y reinicie el "
     "servidor.",
     "Installez ktvqprintbackend en tant que root à l'emplacement indiqué, avec le mode 0700, "
     "puis redémarrez le serveur.",
     "Instale o ktvqprintbackend como root no caminho indicado, com o modo 0700, e reinicie o "
     "servidor."},
    {"print_printerdriver_event_unavailable_desc",
     "Tvq Printer Driver muss installiert sein, damit verbundene Benutzer drucken können.",
     "Tvq Printer Driver must be installed in order that connected users can print.",
     "Tvq Printer Driver debe estar instalado para que los usuarios conectados puedan "
     "imprimir.",
     "Tvq Printer Driver doit être installé pour que les utilisateurs connectés puissent "
     "imprimer.",
     "O Tvq Printer Driver deve estar instalado para que os usuários conectados possam "
     "imprimir."},
    {"print_printerdriver_event_unavailable_sol",
     "Das Problem lässt sich möglicherweise durch eine Neuinstallation von Tvq Printer Driver "
     "beheben. Wenn diese Meldung weiterhin angezeigt wird, stellen Sie sicher, dass der Dienst "
     "Windows-Druckwarteschlange läuft, oder starten Sie den Computer neu.",
     "It may be possible to resolve this issue by re-installing Tvq Printer Driver. If this "
     "message persists, ensure the Windows Print Spooler service is running, or reboot the "
     "computer.",
     "Es posible que este problema se resuelva reinstalando Tvq Printer Driver. Si este mensaje "
     "persiste, asegúrese de que el servicio Cola de impresión de Windows se está ejecutando o "
     "reinicie el equipo.",
     "Il est possible de résoudre ce problème en réinstallant Tvq Printer Driver. Si ce message "
     "persiste, vérifiez que le service Spouleur d'impression de Windows est en cours "
     "d'exécution ou redémarrez l'ordinateur.",
     "Talvez seja possível resolver este problema reinstalando o Tvq Printer Driver. Se esta "
     "mensagem persistir, verifique se o serviço Spooler de Impressão do Windows está em "
     "execução ou reinicie o computador."},
    {"print_printerdriver_event_unavailable_title", "Tvq Printer Driver ist nicht verfügbar",
     "Tvq Printer Driver is not available", "Tvq Printer Driver no está disponible",
     "Tvq Printer Driver n'est pas disponible", "O Tvq Printer Driver não está disponível"},
    {"print_printerdriver_install_error",
     "Beim Starten des Tvq-Installationsprogramms ist ein Fehler aufgetreten. Wenden Sie sich "
     "an den technischen Support von Korvane.",
     "An error occurred launching the Tvq installer. Please contact Korvane Technical Support "
     "for assistance.",
     "Se produjo un error al iniciar el instalador de Tvq. Póngase en contacto con el soporte "
     "técnico de Korvane para obtener ayuda.",
     "Une erreur s'est produite lors du lancement du programme d'installation de Tvq. Veuillez "
     "contacter le support technique de Korvane.",
     "Ocorreu um erro ao iniciar o instalador do Tvq. Entre em contato com o Suporte Técnico "
     "da Korvane para obter ajuda."},
    {"print_progressdlg_cancel", "Abbrechen", "Cancel", "Cancelar", "Annuler", "Cancelar"},
    {"print_progressdlg_text", "Druckauftrag wird übertragen", "Transferring Print Job",
     "Transfiriendo trabajo de impresión", "Transfert de la tâche d'impression",
     "Transferindo trabalho de impressão"},
    {"print_progressdlg_title", "Druckfortschritt", "Print Progress", "Progreso de impresión",
     "Progression de l'impression", "Progresso da impressão"},
    {"print_suggested_printer_name", "%1$S über Tvq von %2$S", "%1$S via Tvq from %2$S",
     "%1$S mediante Tvq desde %2$S", "%1$S via Tvq depuis %2$S", "%1$S via Tvq de %2$S"},
    {"print_viewer_busy",
     "Ein Druckvorgang läuft. Wenn Sie Halvorn jetzt schließen, wird er abgebrochen. Möchten "
     "Sie das Programm wirklich beenden?",
     "A print operation is in progress. If you close Halvorn now, it will be cancelled. Are "
     "you sure you want to quit?",
     "Hay una operación de impresión en curso. Si cierra Halvorn ahora, se cancelará. ¿Seguro "
     "que desea salir?",
     "Une impression est en cours. Si vous fermez Halvorn maintenant, elle sera annulée. "
     "Voulez-vous vraiment quitter ?",
     "Há uma operação de impressão em andamento. Se você fechar o Halvorn agora, ela será "
     "cancelada. Tem certeza de que deseja sair?"},
    {"print_viewer_failed", "Drucken fehlgeschlagen: %S", "Printing failed: %S",
     "Error de impresión: %S", "Échec de l'impression : %S", "Falha na impressão: %S"},
};

}  // namespace

// Hands out the table itself, not a copy. The rows last as long as the program, so the caller may
// keep the pointer and must not free it. The number of rows goes to count, which must point to a
// valid int, as it is written without a check. There is no closing row to stop at, so a loop has
// to use that number: the present 33 rows give indexes 0 to 32. Calling this before, after or
// without registerPrintTranslations() makes no difference to the result.
const loc::CatalogueText* printMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  // The rows come out in the order in which they are written, so a new one must be put in its
  // sorted place and not at the end. Bytes are compared, and the underscore (0x5F) sorts before
  // the small letters: print_optionsprinting_enable_change stands before
  // print_optionsprinting_enabled, because the underscore is less than d (0x64). For the same
  // reason the print_c_param keys come before the print_coptionsprint keys. A key that is the
  // beginning of another goes first, as print_coptionsprint_enabled does before
  // print_coptionsprint_enabled_info.
  return kMessages;
}

// Can be called from every place that needs the printing texts, with no need to agree on who goes
// first. The result is the number of this call: the first gets 1 and adds the table, the second
// gets 2 and adds nothing. A result above 1 says that an earlier call took on the adding. Nothing
// here takes the texts out again or sets the count back, so the table is added at most once in the
// life of the process.
int registerPrintTranslations() {
  // fetch_add returns the value from before the addition, hence the extra 1: the first call reads
  // 0 and gets 1. Reading and raising the counter is a single step, so two threads arriving
  // together get 1 and 2 in some order, never both 1. With a separate read and write both could
  // see 0 and add the table twice.
  int n = calls.fetch_add(1) + 1;
  // The row count is worked out from the array, as in printMessages(), so both follow when a row
  // is added or removed. The table is constant and lasts until the program ends, so its rows stay
  // valid for the catalogue however long it uses them. When editing a row, keep a comma after each
  // language: neighbouring string literals join, so a forgotten comma merges two languages and
  // moves the following ones one place forward. Placeholders such as %S, or %1$S and %2$S, have to
  // appear in all five texts of a row.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  // Returns this call's own number and does not read the counter again, since another thread may
  // have raised it in the meantime and the first caller could then miss its 1.
  return n;
}

}  // namespace print
