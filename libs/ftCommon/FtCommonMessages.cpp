/*
 * Keeps the texts shared by file transfer and file operations in one constant table and offers it
 * in two ways. ftCommonMessages lends the table to a caller that wants to read it directly, and
 * registerTranslations hands the same table to the Localize singleton on its first call. Neither
 * depends on the other having run.
 */
#include "libs/ftCommon/FtCommonMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace ftCommon {

namespace {

// Counts registerTranslations calls only; ftCommonMessages leaves it alone.
std::atomic<int> calls{0};

// Ascending byte order of the keys. The folder, delete and rename titles
// exist only in English.
const loc::CatalogueText kMessages[] = {
    {"ftCommon_audit_created_dir", nullptr, "Technician created folder:", nullptr, nullptr,
     nullptr},
    {"ftCommon_audit_deleted_path", nullptr, "Technician deleted:", nullptr, nullptr, nullptr},
    {"ftCommon_audit_downloaded_files", "Techniker hat Dateien heruntergeladen:",
     "Technician downloaded files:", "El técnico descargó archivos:",
     "Le technicien a téléchargé des fichiers :", "O técnico baixou arquivos:"},
    {"ftCommon_audit_downloaded_files_cancelled", "Herunterladen der Datei abgebrochen:",
     "File download cancelled:", "Descarga de archivo cancelada:",
     "Téléchargement de fichier annulé :", "Download de arquivo cancelado:"},
    {"ftCommon_audit_downloaded_files_failed", "Herunterladen der Datei fehlgeschlagen:",
     "File download failed:", "Error en la descarga del archivo:",
     "Échec du téléchargement de fichier :", "Falha no download do arquivo:"},
    {"ftCommon_audit_renamed_path", nullptr, "Technician renamed:", nullptr, nullptr, nullptr},
    {"ftCommon_audit_uploaded_files", "Techniker hat Dateien hochgeladen:",
     "Technician uploaded files:", "El técnico cargó archivos:",
     "Le technicien a envoyé des fichiers :", "O técnico enviou arquivos:"},
    {"ftCommon_audit_uploaded_files_cancelled",
     "Hochladen der Datei abgebrochen:", "File upload cancelled:", "Carga de archivo cancelada:",
     "Envoi de fichier annulé :", "Envio de arquivo cancelado:"},
    {"ftCommon_audit_uploaded_files_failed",
     "Hochladen der Datei fehlgeschlagen:", "File upload failed:", "Error en la carga del archivo:",
     "Échec de l'envoi de fichier :", "Falha no envio do arquivo:"},
    {"ftCommon_client_param_sharefiles",
     "Dateiübertragung in beide Richtungen zulassen, sofern unterstützt.",
     "Allow file transfer in either direction, if supported.",
     "Permitir la transferencia de archivos en ambas direcciones, si se admite.",
     "Autoriser le transfert de fichiers dans les deux sens, s'il est pris en charge.",
     "Permitir a transferência de arquivos em ambas as direções, se houver suporte."},
    {"ftCommon_param_sharefiles", "Verbundenen Benutzern die Übertragung von Dateien erlauben.",
     "Allow connected users to transfer files.",
     "Permitir que los usuarios conectados transfieran archivos.",
     "Autoriser les utilisateurs connectés à transférer des fichiers.",
     "Permitir que os usuários conectados transfiram arquivos."},
};

}  // namespace

// Lends out the table and writes its row count, 11 at present, through count, which must not be
// null. A reader must expect null texts: the created folder, deleted and renamed rows fill only
// the English column.
const loc::CatalogueText* ftCommonMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  return kMessages;
}

int registerTranslations() {
  // fetch_add gives the value before the increment, so the first call gets 0 + 1 = 1 and the
  // second 1 + 1 = 2.
  int n = calls.fetch_add(1) + 1;
  // Because the increment is atomic, exactly one of several racing callers sees 1, and the rows
  // are not added twice.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  return n;
}

}  // namespace ftCommon
