/*
 * Builds and drives the GTK window in which the desktop user sends files and folders, watches
 * transfers and picks the download folder. Clicks reach the object through static handlers that
 * get it as their user data, and most end in side_, which does the transfers. side_ reports back
 * through transferAdded, transferProgress and transferEnded, which share rows_, keyed by transfer
 * id. The window starts hidden and appears through present(), which setEnabled and transferAdded
 * call. The widget pointers kept here are borrowed from the GTK tree under window_, so they are
 * valid only while that window exists.
 */
#include "app/ktvqserverui/FileTransferWindow.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/ft/FtText.h"

namespace ui {

namespace {

using ft::ftText;

plat::LogSrc vlog("FileTransferWindow");

// The progress bars move in steps of 0.5%.
constexpr int kProgressSteps = 200;

// The catalogue's texts are HTML-like; GTK markup knows <b> but not <div>,
// which becomes a line break.
std::string withoutDivs(const char* html) {
  // "<div>A</div><div>B</div>" becomes "A\nB": an opening tag vanishes, and other tags such as <b>
  // are copied through.
  std::string out;
  for (const char* p = html; *p;) {
    if (!std::strncmp(p, "<div>", 5)) {
      p += 5;
    } else if (!std::strncmp(p, "</div>", 6)) {
      p += 6;
      // A closing tag at the very end adds no newline, so the text does not finish with an empty
      // line.
      if (*p) out += '\n';
    } else {
      out += *p++;
    }
  }
  return out;
}

const char* title() {
  return ftText("ft_filetransferdialog_title_server", "Korvane Lumaris - File Transfer");
}

}  // namespace

FileTransferWindow::FileTransferWindow(io::MsgIpc* ipc, const std::string& fetchDir)
    : ipc_(ipc), side_(this), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  gtk_window_set_title(GTK_WINDOW(window_), title());
  gtk_window_set_default_size(GTK_WINDOW(window_), 480, 300);
  gtk_container_set_border_width(GTK_CONTAINER(window_), 8);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(window_), box);

  empty_ = gtk_label_new(
      ftText("ft_downloadsdialog_emptylist_server",
             "<div>To send files to all connected users, click the <b>Send files</b> button, "
             "below.</div><div>To change where files fetched to this computer are saved, use "
             "the <b>Fetch files to</b> drop-down list, below.</div>"));
  // The label first holds the raw catalogue text, tags included. withoutDivs copies it into a
  // string of its own before the markup replaces it.
  gtk_label_set_markup(GTK_LABEL(empty_),
                       withoutDivs(gtk_label_get_text(GTK_LABEL(empty_))).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(empty_), TRUE);
  gtk_box_pack_start(GTK_BOX(box), empty_, FALSE, FALSE, 0);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  list_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(scroll), list_);
  gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);

  GtkWidget* send = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(box), send, FALSE, FALSE, 0);
  viewerChoice_ = gtk_combo_box_text_new();
  gtk_box_pack_start(GTK_BOX(send), viewerChoice_, TRUE, TRUE, 0);
  GtkWidget* sendFiles =
      gtk_button_new_with_label(ftText("ft_filetransferdialog_button_sendfiles", "Send files..."));
  g_signal_connect(sendFiles, "clicked", G_CALLBACK(onSend), this);
  gtk_box_pack_start(GTK_BOX(send), sendFiles, FALSE, FALSE, 0);
  GtkWidget* sendFolder = gtk_button_new_with_label(
      ftText("ft_filetransferdialog_title_choosefolder", "Choose folder"));
  g_signal_connect(sendFolder, "clicked", G_CALLBACK(onSendFolder), this);
  gtk_box_pack_start(GTK_BOX(send), sendFolder, FALSE, FALSE, 0);
  GtkWidget* stop = gtk_button_new_with_label("Stop sharing");
  g_signal_connect(stop, "clicked", G_CALLBACK(onStopSharing), this);
  gtk_box_pack_start(GTK_BOX(send), stop, FALSE, FALSE, 0);

  GtkWidget* fetch = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(box), fetch, FALSE, FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(fetch),
      gtk_label_new(ftText("ft_filetransferdialog_text_fetchfilesto", "Fetch files to:")), FALSE,
      FALSE, 0);
  folder_ =
      gtk_file_chooser_button_new(ftText("ft_selectfolderdialog_text", "Choose download location."),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_box_pack_start(GTK_BOX(fetch), folder_, TRUE, TRUE, 0);
  folderError_ = gtk_label_new(
      ftText("ft_filetransferdialog_menuitem_error", "Download directory unavailable."));
  gtk_box_pack_start(GTK_BOX(box), folderError_, FALSE, FALSE, 0);

  std::string folder = fetchDir.empty() ? FtWindowSide::defaultFolder() : fetchDir;
  try {
    // A folder that cannot be used does not stop the window from opening: side_.folder() is then
    // empty, which shows folderError_ below.
    side_.setFolder(folder);
  } catch (plat::Exception& e) {
    vlog.error("Download folder %s: %s", folder.c_str(), e.str());
  }
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(folder_), folder.c_str());
  g_signal_connect(folder_, "file-set", G_CALLBACK(onFolderSet), this);
  // Even with no viewers this puts in the entry for all users and selects it, so the combo box is
  // not left without a choice.
  setViewers({});
  // Only the contents are shown here; the window itself waits for present(). This call also shows
  // empty_ and folderError_, so their real visibility has to be set after it.
  gtk_widget_show_all(box);
  gtk_widget_set_visible(folderError_, side_.folder().empty());
  updateEmpty();
}

FileTransferWindow::~FileTransferWindow() {
  // Destroys the child widgets too. It runs before side_ and the other members are destroyed, so
  // no click can reach them afterwards.
  gtk_widget_destroy(window_);
}

void FileTransferWindow::setEnabled(bool enabled, bool viewersConnected) {
  bool was = enabled_;
  bool hadViewers = viewersConnected_;
  enabled_ = enabled;
  // Kept false while disabled, so enabling again with a viewer connected counts as a new arrival
  // and shows the window.
  viewersConnected_ = enabled && viewersConnected;
  // Announces only on the change from off to on. If the server is still connected,
  // serverConnectionChanged makes the next announcement once that connection goes.
  if (enabled && !was && !side_.connected()) side_.announce(*ipc_);
  // Shown once there is someone to exchange files with.
  if (viewersConnected_ && !hadViewers) present();
  if (!enabled) gtk_widget_hide(window_);
}

void FileTransferWindow::present() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void FileTransferWindow::setViewers(const std::vector<Viewer>& viewers) {
  // Stored before the combo box is filled, because the ids given out below index this very list.
  viewers_ = viewers;
  GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(viewerChoice_);
  gtk_combo_box_text_remove_all(combo);
  // The id is the index into viewers_, "" for all of them.
  gtk_combo_box_text_append(combo, "", "All connected users");
  for (size_t i = 0; i < viewers_.size(); i++)
    gtk_combo_box_text_append(combo, std::to_string(i).c_str(), viewers_[i].label.c_str());
  // Every new list puts the choice back to all users, since an index picked from the old list need
  // not name the same viewer in the new one.
  gtk_combo_box_set_active(GTK_COMBO_BOX(viewerChoice_), 0);
}

void FileTransferWindow::onSend(GtkButton*, void* self) {
  static_cast<FileTransferWindow*>(self)->chooseAndSend(false);
}

void FileTransferWindow::onSendFolder(GtkButton*, void* self) {
  static_cast<FileTransferWindow*>(self)->chooseAndSend(true);
}

void FileTransferWindow::onStopSharing(GtkButton*, void* self) {
  static_cast<FileTransferWindow*>(self)->side_.stopSharing();
}

void FileTransferWindow::chooseAndSend(bool folders) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      ftText("ft_filetransferdialog_title_sendfiles_server", "Korvane Lumaris - Send files"),
      GTK_WINDOW(window_),
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      ftText("ft_downloadsdialog_action_cancel", "Cancel"), GTK_RESPONSE_CANCEL,
      ftText("ft_filetransferdialog_button_sendfiles", "Send files..."), GTK_RESPONSE_ACCEPT,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  std::vector<std::string> paths;
  // This runs a nested main loop until the dialog is answered, so other events, including
  // callbacks into this object, can be handled meanwhile.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) {
      // The string is copied, so GTK's own can be freed at once; the list cells are freed after
      // the loop.
      paths.emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  gtk_widget_destroy(dialog);
  // Cancelling the dialog ends here as well, since paths is filled only on accept.
  if (paths.empty()) return;
  // Read after the dialog has closed, so that the id matches viewers_ as it is now and not as it
  // was when the dialog opened.
  const char* choice = gtk_combo_box_get_active_id(GTK_COMBO_BOX(viewerChoice_));
  Viewer all;
  const Viewer* to = &all;
  // The id "1" picks viewers_[1]. The id "" or an index past the end keeps the default Viewer,
  // whose empty endpoints stand for all users.
  if (choice && *choice && size_t(std::atoi(choice)) < viewers_.size())
    to = &viewers_[size_t(std::atoi(choice))];
  try {
    side_.sendFiles(paths, to->peerEndpoint, to->localEndpoint);
  } catch (plat::Exception& e) {
    vlog.error("Sending files: %s", e.str());
    GtkWidget* msg = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", e.str());
    gtk_dialog_run(GTK_DIALOG(msg));
    gtk_widget_destroy(msg);
  }
}

void FileTransferWindow::onFolderSet(GtkFileChooserButton*, void* self) {
  static_cast<FileTransferWindow*>(self)->folderChosen();
}

void FileTransferWindow::folderChosen() {
  char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(folder_));
  // GTK gives null when nothing with a local path is selected; the folder in use then stays.
  if (!path) return;
  bool ok = true;
  try {
    side_.setFolder(path);
  } catch (plat::Exception& e) {
    vlog.error("Download folder %s: %s", path, e.str());
    ok = false;
  }
  // The path is ours to free, but only now, because the error log above still uses it.
  g_free(path);
  gtk_widget_set_visible(folderError_, !ok);
}

void FileTransferWindow::transferAdded(unsigned id, const std::string& name, uint64_t size) {
  Row row{};
  row.name = name;
  row.size = size;
  // No real step is -1, so even a first report of 0 bytes counts as a change and is drawn.
  row.shownStep = -1;
  row.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* label = gtk_label_new(name.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(texts), label, FALSE, FALSE, 0);
  row.bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(texts), row.bar, FALSE, FALSE, 0);
  row.status = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(row.status), 0);
  gtk_box_pack_start(GTK_BOX(texts), row.status, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row.box), texts, TRUE, TRUE, 0);
  row.cancel = gtk_button_new_with_label(ftText("ft_downloadsdialog_action_cancel", "Cancel"));
  // All cancel buttons share one handler, so each carries the id of its transfer for onCancel to
  // read.
  g_object_set_data(G_OBJECT(row.cancel), "transfer", GUINT_TO_POINTER(id));
  g_signal_connect(row.cancel, "clicked", G_CALLBACK(onCancel), this);
  gtk_box_pack_end(GTK_BOX(row.box), row.cancel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(list_), row.box, FALSE, FALSE, 0);
  // New widgets start hidden, and the constructor's show-all ran before this row existed.
  gtk_widget_show_all(row.box);
  // Rows are not erased when a transfer ends, so finished and failed ones stay listed.
  rows_[id] = row;
  updateEmpty();
  present();
}

void FileTransferWindow::transferProgress(unsigned id, uint64_t bytes) {
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  Row& row = it->second;
  // An empty file would divide by zero, so its bar stays at 0 until transferEnded fills it.
  double f = row.size ? double(bytes) / double(row.size) : 0;
  if (f > 1) f = 1;
  // Redrawn in steps the eye can see, not for every piece written.
  int step = int(f * kProgressSteps);
  // With size 1000, 250 bytes give step 50; 254 bytes still give 50 and return here, while 256
  // give 51 and move the bar.
  if (step == row.shownStep) return;
  row.shownStep = step;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(row.bar), f);
}

void FileTransferWindow::transferEnded(unsigned id, const std::string& error) {
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  const char* status = error.empty()
                           ? ftText("ft_downloadsdialog_status_complete", "Download complete")
                           : error.c_str();
  // Only success fills the bar; after an error it stays where the transfer stopped, with the error
  // text below it.
  if (error.empty()) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(it->second.bar), 1);
  gtk_label_set_text(GTK_LABEL(it->second.status), status);
  gtk_widget_set_sensitive(it->second.cancel, FALSE);
  vlog.info("%s: %s", it->second.name.c_str(), status);
}

void FileTransferWindow::serverConnectionChanged(bool connected) {
  vlog.info("Server %s", connected ? "connected" : "gone");
  // The server connects once per announcement.
  if (!connected && enabled_) side_.announce(*ipc_);
}

void FileTransferWindow::onCancel(GtkButton* button, void* self) {
  unsigned id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(button), "transfer"));
  static_cast<FileTransferWindow*>(self)->side_.cancel(id);
}

void FileTransferWindow::updateEmpty() {
  // As rows_ only grows, the hint disappears with the first transfer and does not come back.
  gtk_widget_set_visible(empty_, rows_.empty());
}

// Closing only hides: transfers go on.
int FileTransferWindow::onDelete(GtkWidget* widget, GdkEvent*, void*) {
  gtk_widget_hide(widget);
  // TRUE stops GTK's default handling, which would destroy the window and leave window_ and the
  // other widget pointers dangling.
  return TRUE;
}

}  // namespace ui
