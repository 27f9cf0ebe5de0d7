/*
 * Holds the file-transfer interface texts in German, English, Spanish, French and Portuguese as
 * one constant table, with two ways to reach it. ftMessages hands out the table and its row count
 * and leaves registration untouched. registerFtTranslations passes the same table to the Localize
 * singleton, once however often it is called. The two functions share nothing but the table, so
 * reading it through ftMessages needs no earlier registration.
 */
#include "libs/ftCommon/FtMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace ftCommon {

namespace {

// Number of registerFtTranslations calls so far. The unnamed namespace gives it internal linkage,
// which keeps it apart from the counter of the same name behind registerTranslations: registering
// one catalogue neither counts for the other nor blocks it. It is initialised with a constant, so
// it already holds 0 before dynamic initialisers run, and a call made from one of them is counted
// correctly.
std::atomic<int> calls{0};

// Ascending byte order of the keys.
const loc::CatalogueText kMessages[] = {
    {"ft_cmoduleftbase_busy_prompt",
     "Eine Dateiübertragung läuft. Wenn Sie Halvorn jetzt schließen, wird sie abgebrochen. "
     "Möchten Sie das Programm wirklich beenden?",
     "A file transfer operation is in progress. If you close Halvorn now, it will be cancelled. "
     "Are you sure you want to quit?",
     "Hay una transferencia de archivos en curso. Si cierra Halvorn ahora, se cancelará. ¿Seguro "
     "que desea salir?",
     "Un transfert de fichiers est en cours. Si vous fermez Halvorn maintenant, il sera annulé. "
     "Voulez-vous vraiment quitter ?",
     "Há uma transferência de arquivos em andamento. Se você fechar o Halvorn agora, ela será "
     "cancelada. Tem certeza de que deseja sair?"},
    {"ft_cmoduleftbase_filetransfer_f8menu", "Dateien über&tragen...", "Tran&sfer Files...",
     "&Transferir archivos...", "&Transférer des fichiers...", "&Transferir arquivos..."},
    {"ft_cmoduleftbase_toolbar_filetransfer", "Dateien übertragen", "Transfer files",
     "Transferir archivos", "Transférer des fichiers", "Transferir arquivos"},
    {"ft_cmoduleftbase_toolbar_filetransfer_unsupported",
     "Das entfernte Gerät unterstützt keine Dateiübertragung",
     "Remote device does not support file transfer",
     "El dispositivo remoto no admite la transferencia de archivos",
     "L'appareil distant ne prend pas en charge le transfert de fichiers",
     "O dispositivo remoto não oferece suporte à transferência de arquivos"},
    {"ft_downloadsdialog_action_cancel", "Abbrechen", "Cancel", "Cancelar", "Annuler", "Cancelar"},
    {"ft_downloadsdialog_action_open", "Öffnen", "Open", "Abrir", "Ouvrir", "Abrir"},
    {"ft_downloadsdialog_action_opencontainer", "Übergeordneten Ordner öffnen",
     "Open containing folder", "Abrir carpeta contenedora", "Ouvrir le dossier parent",
     "Abrir pasta"},
    {"ft_downloadsdialog_action_opencontainer_mac", "Im Finder anzeigen", "Show in Finder",
     "Mostrar en el Finder", "Afficher dans le Finder", "Mostrar no Finder"},
    {"ft_downloadsdialog_action_pause", "Anhalten", "Pause", "Pausar", "Suspendre", "Pausar"},
    {"ft_downloadsdialog_action_remove", "Aus der Liste entfernen", "Remove from list",
     "Quitar de la lista", "Retirer de la liste", "Remover da lista"},
    {"ft_downloadsdialog_action_resume", "Fortsetzen", "Resume", "Reanudar", "Reprendre",
     "Retomar"},
    {"ft_downloadsdialog_action_retry", "Wiederholen", "Retry", "Reintentar", "Réessayer",
     "Tentar novamente"},
    {"ft_downloadsdialog_emptylist_server",
     "<div>Klicken Sie unten auf <b>Dateien senden</b>, um Dateien an alle verbundenen Benutzer "
     "zu senden.</div><div>Wählen Sie unten in der Liste <b>Dateien abrufen nach</b>, wo auf "
     "diesem Computer abgerufene Dateien gespeichert werden.</div>",
     "<div>To send files to all connected users, click the <b>Send files</b> button, "
     "below.</div><div>To change where files fetched to this computer are saved, use the "
     "<b>Fetch files to</b> drop-down list, below.</div>",
     "<div>Para enviar archivos a todos los usuarios conectados, haga clic en el botón "
     "<b>Enviar archivos</b>, abajo.</div><div>Para cambiar dónde se guardan los archivos "
     "recibidos en este equipo, use la lista <b>Recibir archivos en</b>, abajo.</div>",
     "<div>Pour envoyer des fichiers à tous les utilisateurs connectés, cliquez sur le bouton "
     "<b>Envoyer des fichiers</b> ci-dessous.</div><div>Pour changer l'emplacement des fichiers "
     "reçus sur cet ordinateur, utilisez la liste <b>Recevoir les fichiers dans</b> "
     "ci-dessous.</div>",
     "<div>Para enviar arquivos a todos os usuários conectados, clique no botão <b>Enviar "
     "arquivos</b> abaixo.</div><div>Para alterar onde os arquivos recebidos neste computador "
     "são salvos, use a lista <b>Receber arquivos em</b> abaixo.</div>"},
    {"ft_downloadsdialog_emptylist_viewer",
     "<div>Klicken Sie unten auf <b>Dateien senden</b>, um Dateien an das entfernte Gerät zu "
     "senden.</div><div>Um Dateien vom entfernten Gerät abzurufen, wählen Sie im "
     "Benachrichtigungsbereich oder in der Statusleiste am Korvane Lumaris-Symbol im Kontextmenü "
     "<b>Dateiübertragung</b>.</div><div>Wählen Sie unten in der Liste <b>Dateien abrufen "
     "nach</b>, wo auf diesem Computer abgerufene Dateien gespeichert werden.</div>",
     "<div>To send files to the remote device, click the <b>Send files</b> button, "
     "below.</div><div>To fetch files from the remote device, navigate to the Korvane Lumaris "
     "icon in the notification tray or status bar and select <b>File Transfer</b> from its "
     "shortcut menu.</div><div>To change where files fetched to this computer are saved, use "
     "the <b>Fetch files to</b> drop-down list, below.</div>",
     "<div>Para enviar archivos al dispositivo remoto, haga clic en el botón <b>Enviar "
     "archivos</b>, abajo.</div><div>Para recibir archivos del dispositivo remoto, vaya al icono "
     "de Korvane Lumaris en el área de notificación o en la barra de estado y seleccione "
     "<b>Transferencia de archivos</b> en su menú contextual.</div><div>Para cambiar dónde se "
     "guardan los archivos recibidos en este equipo, use la lista <b>Recibir archivos en</b>, "
     "abajo.</div>",
     "<div>Pour envoyer des fichiers à l'appareil distant, cliquez sur le bouton <b>Envoyer des "
     "fichiers</b> ci-dessous.</div><div>Pour recevoir des fichiers de l'appareil distant, "
     "ouvrez le menu contextuel de l'icône Korvane Lumaris dans la zone de notification ou la "
     "barre d'état et choisissez <b>Transfert de fichiers</b>.</div><div>Pour changer "
     "l'emplacement des fichiers reçus sur cet ordinateur, utilisez la liste <b>Recevoir les "
     "fichiers dans</b> ci-dessous.</div>",
     "<div>Para enviar arquivos ao dispositivo remoto, clique no botão <b>Enviar arquivos</b> "
     "abaixo.</div><div>Para receber arquivos do dispositivo remoto, vá até o ícone do Korvane "
     "Lumaris na área de notificação ou na barra de status e selecione <b>Transferência de "
     "arquivos</b> no menu de atalho.</div><div>Para alterar onde os arquivos recebidos neste "
     "computador são salvos, use a lista <b>Receber arquivos em</b> abaixo.</div>"},
    {"ft_downloadsdialog_failed_html", "<div>Dateiübertragung fehlgeschlagen.</div>",
     "<div>File transfer failed.</div>", "<div>Error en la transferencia de archivos.</div>",
     "<div>Échec du transfert de fichiers.</div>",
     "<div>Falha na transferência de arquivos.</div>"},
    {"ft_downloadsdialog_finished_html",
     "<div><b>Dateiübertragung abgeschlossen.</b></div><div>Alle Dateien wurden "
     "übertragen.</div>",
     "<div><b>File transfer complete.</b></div><div>All files have been transferred.</div>",
     "<div><b>Transferencia de archivos completada.</b></div><div>Se han transferido todos los "
     "archivos.</div>",
     "<div><b>Transfert de fichiers terminé.</b></div><div>Tous les fichiers ont été "
     "transférés.</div>",
     "<div><b>Transferência de arquivos concluída.</b></div><div>Todos os arquivos foram "
     "transferidos.</div>"},
    {"ft_downloadsdialog_status_cancelled", "Herunterladen abgebrochen.", "Download cancelled.",
     "Descarga cancelada.", "Téléchargement annulé.", "Download cancelado."},
    {"ft_downloadsdialog_status_complete", "Herunterladen abgeschlossen", "Download complete",
     "Descarga completada", "Téléchargement terminé", "Download concluído"},
    {"ft_downloadsdialog_status_paused", "Herunterladen angehalten.", "Download paused.",
     "Descarga en pausa.", "Téléchargement suspendu.", "Download pausado."},
    {"ft_downloadsdialog_status_remaining",
     "Verbleibend: ", "Remaining: ", "Restante: ", "Restant : ", "Restante: "},
    {"ft_downloadsdialog_status_speed",
     "Geschwindigkeit: ", "Speed: ", "Velocidad: ", "Vitesse : ", "Velocidade: "},
    {"ft_downloadsdialog_withdrawn", "Dateien von der Quelle zurückgezogen",
     "Files withdrawn by source", "Archivos retirados por el origen",
     "Fichiers retirés par la source", "Arquivos retirados pela origem"},
    {"ft_filetransferdialog_button_clear", "Leeren", "Clear", "Borrar", "Effacer", "Limpar"},
    {"ft_filetransferdialog_button_sendfiles", "Dateien senden...", "Send files...",
     "Enviar archivos...", "Envoyer des fichiers...", "Enviar arquivos..."},
    {"ft_filetransferdialog_menuitem_askeverytime", "Jedes Mal fragen", "Ask every time",
     "Preguntar siempre", "Toujours demander", "Perguntar sempre"},
    {"ft_filetransferdialog_menuitem_error", "Download-Verzeichnis nicht verfügbar.",
     "Download directory unavailable.", "Directorio de descargas no disponible.",
     "Dossier de téléchargement indisponible.", "Diretório de download indisponível."},
    {"ft_filetransferdialog_menuitem_other", "Andere...", "Other...", "Otro...", "Autre...",
     "Outro..."},
    {"ft_filetransferdialog_select_folder", "Ordner zum Speichern wählen: ",
     "Select folder to save: ", "Seleccione la carpeta donde guardar: ",
     "Choisissez le dossier d'enregistrement : ", "Selecione a pasta para salvar: "},
    {"ft_filetransferdialog_text_fetchfilesto", "Dateien abrufen nach:", "Fetch files to:",
     "Recibir archivos en:", "Recevoir les fichiers dans :", "Receber arquivos em:"},
    {"ft_filetransferdialog_title", "Dateiübertragung", "File Transfer",
     "Transferencia de archivos", "Transfert de fichiers", "Transferência de arquivos"},
    {"ft_filetransferdialog_title_choosefolder", "Ordner wählen", "Choose folder", "Elegir carpeta",
     "Choisir un dossier", "Escolher pasta"},
    {"ft_filetransferdialog_title_sendfiles_server", "Korvane Lumaris - Dateien senden",
     "Korvane Lumaris - Send files", "Korvane Lumaris - Enviar archivos",
     "Korvane Lumaris - Envoyer des fichiers", "Korvane Lumaris - Enviar arquivos"},
    {"ft_filetransferdialog_title_sendfiles_viewer", "Halvorn - Dateien senden",
     "Halvorn - Send files", "Halvorn - Enviar archivos", "Halvorn - Envoyer des fichiers",
     "Halvorn - Enviar arquivos"},
    {"ft_filetransferdialog_title_server", "Korvane Lumaris - Dateiübertragung",
     "Korvane Lumaris - File Transfer", "Korvane Lumaris - Transferencia de archivos",
     "Korvane Lumaris - Transfert de fichiers", "Korvane Lumaris - Transferência de arquivos"},
    {"ft_filetransferdialog_title_viewer", "Halvorn - Dateiübertragung", "Halvorn - File Transfer",
     "Halvorn - Transferencia de archivos", "Halvorn - Transfert de fichiers",
     "Halvorn - Transferência de arquivos"},
    {"ft_param_fetchdir", "Verzeichnis, in dem übertragene Dateien gespeichert werden.",
     "Directory in which to store transferred files.",
     "Directorio en el que se guardan los archivos transferidos.",
     "Dossier dans lequel enregistrer les fichiers transférés.",
     "Diretório no qual os arquivos transferidos são armazenados."},
    {"ft_param_winuseclipboard",
     "Verbundenen Benutzern auf Windows-Computern die Dateiübertragung per Kopieren und "
     "Einfügen erlauben.",
     "Allow connected users on Windows computers to transfer files via copy and paste.",
     "Permitir que los usuarios conectados en equipos Windows transfieran archivos copiando y "
     "pegando.",
     "Autoriser les utilisateurs connectés sur des ordinateurs Windows à transférer des "
     "fichiers par copier-coller.",
     "Permitir que usuários conectados em computadores Windows transfiram arquivos copiando e "
     "colando."},
    {"ft_permission_desc", "Dateien in beide Richtungen übertragen",
     "Transfer files in either direction", "Transferir archivos en ambas direcciones",
     "Transférer des fichiers dans les deux sens", "Transferir arquivos em ambas as direções"},
    {"ft_selectfolderdialog_text", "Speicherort für Downloads wählen.", "Choose download location.",
     "Elija la ubicación de descarga.", "Choisissez l'emplacement de téléchargement.",
     "Escolha o local de download."},
    {"ft_sharedownloader_err_notready",
     "Das Speichergerät ist nicht bereit, oder es ist kein Medium eingelegt.",
     "Storage device is not ready or media/disk is not present.",
     "El dispositivo de almacenamiento no está listo o no hay ningún medio o disco.",
     "Le périphérique de stockage n'est pas prêt ou aucun support n'est présent.",
     "O dispositivo de armazenamento não está pronto ou não há mídia/disco."},
    {"ft_shareproxy_multiple_toplevel_files", "mehrere Dateien", "multiple files",
     "varios archivos", "plusieurs fichiers", "vários arquivos"},
    {"ft_shareproxy_num_files_many", "%D Dateien", "%D files", "%D archivos", "%D fichiers",
     "%D arquivos"},
    {"ft_shareproxy_num_files_sing", "%D Datei", "%D file", "%D archivo", "%D fichier",
     "%D arquivo"},
    {"ft_suimodulefiletransfer_menuitem_filetransfer", "Dateiübertragung...", "File Transfer...",
     "Transferencia de archivos...", "Transfert de fichiers...", "Transferência de arquivos..."},
};

}  // namespace

// Sets count, which must point to a writable int, to the number of rows: 44 with the present
// table. The number is taken from the array's size, so adding or removing a row needs no other
// edit. Within a row the language is told by position alone: key, German, English, Spanish,
// French, Portuguese, all filled in here. Long texts are split into adjacent literals, so only a
// comma ends a language; dropping one joins two texts and moves the later ones a column to the
// left.
const loc::CatalogueText* ftMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  // The array has static storage, so the pointer stays valid for the whole run and the caller must
  // not free it. The last row is an ordinary text, not an end marker, so a walk has to stop at
  // count. A new row must keep the key order: a key that is the beginning of another comes first,
  // as with action_open, action_opencontainer and action_opencontainer_mac, and an underscore
  // sorts before lower-case letters but after capitals.
  return kMessages;
}

// Registers the texts exactly as they stand in the table, so their embedded marks matter when a
// row is edited. The two file-count rows carry %D in all five languages, the menu row has an
// ampersand before a letter chosen per language, the empty-list and _html rows contain div and b
// tags, and labels such as "Speed: " end in a space that is part of the text. A changed
// translation should keep the same marks as its neighbours.
int registerFtTranslations() {
  // Adding to the counter and reading it are one atomic step, so two threads calling together
  // cannot both get the same number. fetch_add returns the old value, hence the + 1: calls goes
  // from 0 to 1 and n is 1 on the first call, then from 1 to 2 and n is 2 on the next.
  int n = calls.fetch_add(1) + 1;
  // Only the call that moved the counter from 0 adds the rows; without this test each further
  // caller would add the same keys again. The counter is not lowered anywhere in this code, so the
  // catalogue is registered at most once and there is no matching call to undo it. The table is
  // passed by address with the same count that ftMessages reports.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  // Returns this call's own number instead of reading calls again, since another thread may have
  // raised the counter in the meantime. A result of 1 therefore tells the caller that its own call
  // added the catalogue, and a larger one that an earlier call took that task.
  return n;
}

}  // namespace ftCommon
