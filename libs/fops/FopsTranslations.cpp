// The file-operations texts. Only the texts this server shows itself (its
// parameters and the session notices) carry every language; the viewer-side
// texts are in English, which every language falls back to.
#include "libs/fops/FopsTranslations.h"

#include "kqcore/base/loc/Localize.h"

namespace fops {

namespace {

// Ascending byte order of the keys.
const loc::CatalogueText kTexts[] = {
    {"fops_btn_tooltip_cancel_transfer", nullptr, "Cancel transfer", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_delete", nullptr, "Delete", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_folder_up", nullptr, "Up one level", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_grid_view", nullptr, "Grid view", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_hide_hidden", nullptr, "Hide hidden files", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_home", nullptr, "Home folder", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_list_view", nullptr, "List view", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_new_folder", nullptr, "New folder", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_refresh", nullptr, "Refresh", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_show_hidden", nullptr, "Show hidden files", nullptr, nullptr, nullptr},
    {"fops_btn_tooltip_transfer_to_left", nullptr, "Transfer to the left", nullptr, nullptr,
     nullptr},
    {"fops_btn_tooltip_transfer_to_right", nullptr, "Transfer to the right", nullptr, nullptr,
     nullptr},
    {"fops_device_label_local", nullptr, "Local", nullptr, nullptr, nullptr},
    {"fops_device_label_remote", nullptr, "Remote", nullptr, nullptr, nullptr},
    {"fops_dialog_cancelall_confirmation", nullptr,
     "Are you sure you want to cancel all transfers?", nullptr, nullptr, nullptr},
    {"fops_dialog_create_folder_error", nullptr, "The folder could not be created", nullptr,
     nullptr, nullptr},
    {"fops_dialog_critical_error", "Der Dateiübertragungsprozess ist fehlgeschlagen",
     "File transfer process failed", "Error en el proceso de transferencia de archivos",
     "Le processus de transfert de fichiers a échoué",
     "O processo de transferência de arquivos falhou"},
    {"fops_dialog_delete_confirmation", nullptr, "Are you sure you want to delete: %S?", nullptr,
     nullptr, nullptr},
    {"fops_dialog_delete_error", nullptr, "The item could not be deleted", nullptr, nullptr,
     nullptr},
    {"fops_dialog_delete_extra_info", nullptr,
     "Caution: you might be unable to undo this operation!", nullptr, nullptr, nullptr},
    {"fops_dialog_rename_error", nullptr, "The item could not be renamed", nullptr, nullptr,
     nullptr},
    {"fops_dialog_title", "Dateiübertragung", "File Transfer", "Transferencia de archivos",
     "Transfert de fichiers", "Transferência de arquivos"},
    {"fops_disable_ft_at_lock_screen_param",
     "Verbundene Benutzer daran hindern, Dateien zu übertragen, während der Desktop dieses "
     "Computers gesperrt ist.",
     "Prevent connected users from transferring files while this computer's desktop is locked.",
     "Impedir que los usuarios conectados transfieran archivos mientras el escritorio de este "
     "equipo está bloqueado.",
     "Empêcher les utilisateurs connectés de transférer des fichiers lorsque le bureau de cet "
     "ordinateur est verrouillé.",
     "Impedir que usuários conectados transfiram arquivos enquanto a área de trabalho deste "
     "computador estiver bloqueada."},
    {"fops_ended_session_notification", "%S hat eine Dateiübertragungssitzung beendet",
     "%S ended a file transfer session", "%S finalizó una sesión de transferencia de archivos",
     "%S a terminé une session de transfert de fichiers",
     "%S encerrou uma sessão de transferência de arquivos"},
    {"fops_filelist_column_title_datemodified", nullptr, "Date modified", nullptr, nullptr,
     nullptr},
    {"fops_filelist_column_title_name", nullptr, "Name", nullptr, nullptr, nullptr},
    {"fops_filelist_column_title_size", nullptr, "Size", nullptr, nullptr, nullptr},
    {"fops_filelist_column_title_status", nullptr, "Status", nullptr, nullptr, nullptr},
    {"fops_filetransfer_f8menu", nullptr, "Tran&sfer Files...", nullptr, nullptr, nullptr},
    {"fops_label_receive", nullptr, "Receive", nullptr, nullptr, nullptr},
    {"fops_label_send", nullptr, "Send", nullptr, nullptr, nullptr},
    {"fops_legacy_file_transfer_param", "Ältere Dateiübertragung verwenden",
     "Use legacy file transfer", "Usar la transferencia de archivos heredada",
     "Utiliser l'ancien transfert de fichiers", "Usar a transferência de arquivos herdada"},
    {"fops_link_cancel_all", nullptr, "Cancel all", nullptr, nullptr, nullptr},
    {"fops_menu_refresh", nullptr, "Refresh", nullptr, nullptr, nullptr},
    {"fops_menu_transfer", nullptr, "Transfer", nullptr, nullptr, nullptr},
    {"fops_new_folder_name", nullptr, "New folder", nullptr, nullptr, nullptr},
    {"fops_placeholder_accessdenied", nullptr, "Access is denied", nullptr, nullptr, nullptr},
    {"fops_placeholder_nofiles", nullptr, "This folder is empty", nullptr, nullptr, nullptr},
    {"fops_placeholder_notfound", nullptr, "The folder was not found", nullptr, nullptr, nullptr},
    {"fops_placeholder_notready", nullptr,
     "Storage device is not ready or media/disk is not present.", nullptr, nullptr, nullptr},
    {"fops_placeholder_novisible_blurb", nullptr, "Show hidden files to see them.", nullptr,
     nullptr, nullptr},
    {"fops_placeholder_novisible_title", nullptr, "This folder holds only hidden files", nullptr,
     nullptr, nullptr},
    {"fops_placeholder_unknown_error", nullptr, "An unknown error occurred", nullptr, nullptr,
     nullptr},
    {"fops_placeholder_unrecognized_volume", nullptr,
     "The volume does not contain a recognized file system", nullptr, nullptr, nullptr},
    {"fops_progress_text_cancelled", nullptr, "Cancelled", nullptr, nullptr, nullptr},
    {"fops_progress_text_completed", nullptr, "Completed", nullptr, nullptr, nullptr},
    {"fops_progress_text_failed", nullptr, "Failed", nullptr, nullptr, nullptr},
    {"fops_progress_transferqueuetab_text_pending", nullptr, "Pending", nullptr, nullptr, nullptr},
    {"fops_progress_transferqueuetab_text_transferring", nullptr, "Transferring... (%D%%)", nullptr,
     nullptr, nullptr},
    {"fops_progress_transferqueuetab_title", nullptr, "Transfer queue", nullptr, nullptr, nullptr},
    {"fops_progress_transferredfilestab_title", nullptr, "Transferred files", nullptr, nullptr,
     nullptr},
    {"fops_started_session_notification", "%S hat eine Dateiübertragungssitzung gestartet",
     "%S started a file transfer session", "%S inició una sesión de transferencia de archivos",
     "%S a démarré une session de transfert de fichiers",
     "%S iniciou uma sessão de transferência de arquivos"},
    {"fops_this_pc", nullptr, "This computer", nullptr, nullptr, nullptr},
    {"fops_toolbar_filetransfer", nullptr, "File transfer", nullptr, nullptr, nullptr},
    {"fops_toolbar_filetransfer_unsupported", nullptr,
     "Remote device does not support file transfer", nullptr, nullptr, nullptr},
    {"fops_unavailable_error", "Die Dateiübertragung ist derzeit nicht verfügbar",
     "File transfer is unavailable at present",
     "La transferencia de archivos no está disponible en este momento",
     "Le transfert de fichiers n'est pas disponible pour le moment",
     "A transferência de arquivos não está disponível no momento"},
};

}  // namespace

// Adds this module's texts to the process-wide catalogue, and may be called any number of times:
// calls after the first change nothing. FopsParams.cpp calls it during start-up, before it creates
// the parameters whose descriptions are keys of this table. Each row holds a key and then the
// German, English, Spanish, French and Portuguese texts, with null where a translation is absent.
// The English one is filled in throughout, so a new row needs at least that. Placeholders belong
// to the text: a translated row with %S has it in all five languages.
void registerTranslations() {
  // Has its value of 0 before any start-up initialiser runs, so the function works when called
  // from another file's initialisers, whatever order the files are initialised in. It is a plain
  // integer without a lock, so calls must not run at the same time on several threads.
  static unsigned counter = 0;
  // The old value is compared and then raised: the first call sees 0 and adds the table, the
  // second sees 1 and skips it. The row count is worked out from the array's size divided by that
  // of one row, so adding a row needs no other change here. What does need care is its place: keys
  // stand in byte order, so "fops_dialog_create_folder_error" goes before
  // "fops_dialog_critical_error", as "e" sorts before "i". The table is passed by pointer and has
  // static storage, so it stays valid until the process ends.
  if (counter++ == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

}  // namespace fops
