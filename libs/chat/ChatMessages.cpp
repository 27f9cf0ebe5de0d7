/*
 * Holds the chat texts as one static table, a key and its five translations per row, and hands the
 * same rows out in two ways. chatMessages() gives a caller the raw rows and their number.
 * registerChatTranslations() puts them into the process-wide loc::Localize, with an atomic counter
 * to pick the one call that does it. The two share nothing but the table, so reading the rows does
 * not register them. A new text needs its row at the right place in key order and its languages in
 * the order of the other rows.
 */
#include "libs/chat/ChatMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace chat {

namespace {

// Counts registerChatTranslations() calls over the whole process. It is constant-initialised, so
// it is already 0 when a static initialiser in another file calls in, as the one in
// SModuleChat.cpp does.
std::atomic<int> calls{0};

// Ascending byte order of the keys.
const loc::CatalogueText kMessages[] = {
    {"chat_app_name_r", "Halvorn Chat", "Halvorn Chat", "Halvorn Chat", "Halvorn Chat",
     "Halvorn Chat"},
    {"chat_cchatgui_header",
     "Geben Sie unten Text ein, um mit der Person am Host-Computer oder mit anderen über Tvq "
     "verbundenen Personen zu chatten.",
     "Type below to chat with the person at the host computer or with other people connected "
     "to it via Tvq.",
     "Escriba abajo para chatear con la persona del equipo host o con otras personas "
     "conectadas a él mediante Tvq.",
     "Tapez ci-dessous pour discuter avec la personne devant l'ordinateur hôte ou avec "
     "d'autres personnes qui y sont connectées via Tvq.",
     "Digite abaixo para conversar com a pessoa no computador host ou com outras pessoas "
     "conectadas a ele via Tvq."},
    {"chat_cchatgui_send", "Senden", "Send", "Enviar", "Envoyer", "Enviar"},
    {"chat_cfeaturechat_param_enable",
     "Einem verbundenen Benutzer das Chatten erlauben, sofern unterstützt.",
     "Allow a connected user to chat, if supported.",
     "Permitir que un usuario conectado chatee, si es compatible.",
     "Autoriser un utilisateur connecté à discuter, si cela est pris en charge.",
     "Permitir que um usuário conectado converse, se houver suporte."},
    {"chat_chatrender_unknown_remote_user", "Entfernter Benutzer", "Remote user", "Usuario remoto",
     "Utilisateur distant", "Usuário remoto"},
    {"chat_chatwindowimpl_local_format", "%S (Lokal)", "%S (Local)", "%S (Local)", "%S (Local)",
     "%S (Local)"},
    {"chat_chatwindowimpl_menu_options", "&Optionen...", "&Options...", "&Opciones...",
     "&Options...", "&Opções..."},
    {"chat_chatwindowimpl_menu_tools", "&Extras", "&Tools", "&Herramientas", "&Outils",
     "&Ferramentas"},
    {"chat_chatwindowimpl_title", "Korvane Lumaris - Chat", "Korvane Lumaris - Chat",
     "Korvane Lumaris - Chat", "Korvane Lumaris - Chat", "Korvane Lumaris - Chat"},
    {"chat_cmodulechat_f8menu", "Ch&at...", "Ch&at...", "Ch&at...", "Ch&at...", "Ch&at..."},
    {"chat_cmodulechat_ti", "Chat", "Chat", "Chat", "Chat", "Chat"},
    {"chat_optionsdlg_days", "Tage", "days", "días", "jours", "dias"},
    {"chat_optionsdlg_file_filter", "XML-Dateien", "XML files", "Archivos XML", "Fichiers XML",
     "Arquivos XML"},
    {"chat_optionsdlg_history", "Chatverlauf", "Chat history", "Historial de chat",
     "Historique de discussion", "Histórico de chat"},
    {"chat_optionsdlg_keep_history", "Aufzubewahrender Verlauf:", "History to keep:",
     "Historial que se conservará:", "Historique à conserver :", "Histórico a manter:"},
    {"chat_optionsdlg_log_browse", "&Durchsuchen...", "&Browse...", "&Examinar...", "&Parcourir...",
     "&Procurar..."},
    {"chat_optionsdlg_log_browse_title", "Protokoll speichern unter", "Save log to",
     "Guardar registro en", "Enregistrer le journal dans", "Salvar log em"},
    {"chat_optionsdlg_log_file", "Protokolldatei:", "Log file:", "Archivo de registro:",
     "Fichier journal :", "Arquivo de log:"},
    {"chat_optionsdlg_log_history", "Chatverlauf &protokollieren", "&Log chat history",
     "&Registrar historial de chat", "&Journaliser l'historique de discussion",
     "&Registrar histórico de chat"},
    {"chat_optionsdlg_messages", "Nachrichten", "messages", "mensajes", "messages", "mensagens"},
    {"chat_optionsdlg_title", "Korvane Lumaris - Chatoptionen", "Korvane Lumaris - Chat options",
     "Korvane Lumaris - Opciones de chat", "Korvane Lumaris - Options de discussion",
     "Korvane Lumaris - Opções de chat"},
    {"chat_param_enable", "Verbundenen Benutzern das Chatten erlauben.",
     "Allow connected users to chat.", "Permitir que los usuarios conectados chateen.",
     "Autoriser les utilisateurs connectés à discuter.",
     "Permitir que os usuários conectados conversem."},
    {"chat_permission_desc", "Mit anderen Benutzern chatten", "Chat with other users",
     "Chatear con otros usuarios", "Discuter avec d'autres utilisateurs",
     "Conversar com outros usuários"},
    {"chat_suimodulechat_mi", "Chat...", "Chat...", "Chat...", "Chat...", "Chat..."},
};

}  // namespace

// The number of rows comes from the size of the array, so a new row needs no other edit. It is
// written through count without a null check: the caller must pass a valid pointer.
const loc::CatalogueText* chatMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  // The static table itself, not a copy: there is nothing to free, and the pointer stays valid
  // until the process ends.
  return kMessages;
}

int registerChatTranslations() {
  // fetch_add() returns the value before the addition, so the + 1 gives this call its own number:
  // the first gets 0 + 1 = 1, the second 1 + 1 = 2, even when two threads call at once.
  int n = calls.fetch_add(1) + 1;
  // Tests the local n and does not load calls again: with two threads the counter could already be
  // 2 when the first one looks, and then neither would add the catalogue.
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  return n;
}

}  // namespace chat
