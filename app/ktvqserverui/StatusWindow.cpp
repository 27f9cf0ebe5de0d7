/*
 * Runs the server's status window: the list of connections, the cloud line and the actions for
 * guest login, adding a viewer and file transfer. Messages from the channel "Ui" enter through
 * readMsg(), which updates the widgets, while clicks and desktop clipboard changes go back over
 * the same channel. rows_ is the central state: connChanged() keeps it in step with the list, the
 * empty label and the file transfer window's viewers. The cloud line depends on both cloudJoined_
 * and info_, so a change to either redraws it.
 */
#include "app/ktvqserverui/StatusWindow.h"

#include <algorithm>
#include <cstring>

#include "app/ktvqserverui/DefaultPrinter.h"
#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/xagent/Agent.h"
#include "libs/ft/FtText.h"

namespace ui {

namespace {

plat::LogSrc vlog("StatusWindow");

// Passed as the limit when reading the user name of a file transfer notification.
constexpr unsigned kMaxUserName = 1024;

// With the status databases' own messages, everything the server sends.
const char* const kMessages[] = {
    "setServerName",  "addRemConn",     "desktopStarted", "showStatus",       "enableClipboard",
    "clientCutText",  "updateUi",       "GuestLoginUi",   "enableAddClient",  "addClientResult",
    "resolveEvent",   "updateFeatures", "showOptions",    "fopsNotification", "FileTransferUi",
    "defaultPrinter", "cloudStatus"};

// A connection without an address still keeps the separator: user "ann" gives "ann - ".
std::string describe(const score::ConnInfo& info) {
  plat::String user = score::getConnInfoLocUser(info);
  return std::string(user.c_str()) + " - " + (info.address.isNull() ? "" : info.address.c_str());
}

// A connection is identified by its two endpoints together. Name and permissions do not count, so
// a removal finds its row even if those differ.
bool sameConn(const score::ConnInfo& a, const score::ConnInfo& b) {
  return std::strcmp(a.peerEndpoint.c_str(), b.peerEndpoint.c_str()) == 0 &&
         std::strcmp(a.localEndpoint.c_str(), b.localEndpoint.c_str()) == 0;
}

}  // namespace

StatusWindow::StatusWindow(io::Io* io, const char* xDisplay)
    : channel_(this, "Ui", false),
      info_("Info", &channel_, true),
      events_(&channel_, true),
      window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  gtk_window_set_default_size(GTK_WINDOW(window_), 360, 160);
  gtk_container_set_border_width(GTK_CONTAINER(window_), 8);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  box_ = box;
  gtk_container_add(GTK_CONTAINER(window_), box);
  empty_ = gtk_label_new(LOC_TRANSLATE("smisc_ui_status_noconns"));
  gtk_box_pack_start(GTK_BOX(box), empty_, FALSE, FALSE, 0);
  list_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_pack_start(GTK_BOX(box), list_, TRUE, TRUE, 0);
  cloud_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(cloud_), TRUE);
  gtk_box_pack_start(GTK_BOX(box), cloud_, FALSE, FALSE, 0);
  GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_end(GTK_BOX(box), actions, FALSE, FALSE, 0);
  guest_ = gtk_check_button_new_with_label(LOC_TRANSLATE("smisc_suimoduleguestlogin_mi_guest"));
  g_signal_connect(guest_, "toggled", G_CALLBACK(onGuestToggled), this);
  gtk_box_pack_start(GTK_BOX(actions), guest_, FALSE, FALSE, 0);
  addClient_ = gtk_button_new_with_label(LOC_TRANSLATE("smisc_suimoduleaddclient_mi_connect"));
  g_signal_connect(addClient_, "clicked", G_CALLBACK(onAddClient), this);
  // Children packed from the end run right to left, so this button is at the far right and the
  // file transfer button stands to its left.
  gtk_box_pack_end(GTK_BOX(actions), addClient_, FALSE, FALSE, 0);
  fileTransfer_ = gtk_button_new_with_label(
      ft::ftText("ft_suimodulefiletransfer_menuitem_filetransfer", "File Transfer..."));
  g_signal_connect(fileTransfer_, "clicked", G_CALLBACK(onFileTransfer), this);
  gtk_box_pack_end(GTK_BOX(actions), fileTransfer_, FALSE, FALSE, 0);
  // Has to come before the hiding below, as it would show those widgets again.
  gtk_widget_show_all(box);
  // Shown once the server says they apply.
  gtk_widget_hide(guest_);
  gtk_widget_hide(addClient_);
  gtk_widget_hide(fileTransfer_);
  gtk_widget_hide(cloud_);
  gtk_widget_show(window_);
  info_.registerObserver(this, true);

  // The clipboard is optional: without a display, or if opening it fails, clipboard_ stays null
  // and the rest of the window works on.
  if (xDisplay) {
    try {
      clipboard_.reset(new UiClipboard(xDisplay, this, xagent::Agent::kMaxCutText));
    } catch (plat::Exception& e) {
      vlog.error("No clipboard: %s", e.str());
    }
  }
  ipc = &channel_;
  // All readers are in place before the channel is accepted and "uiStarted" is sent, so that what
  // the server sends in return finds them.
  for (const char* name : kMessages) channel_.addReader(name, this);
  channel_.ioAccept(io);
  channel_.writeMsg("uiStarted").endMsg(true);
}

// The file transfer window was given the address of channel_, so it goes while the channel still
// exists. The main window is destroyed last, after the reader has been removed.
StatusWindow::~StatusWindow() {
  info_.registerObserver(this, false);
  ftWindow_.reset();
  channel_.removeReader(this);
  ipc = nullptr;
  gtk_widget_destroy(window_);
}

void StatusWindow::ipcClosed(io::MsgIpc*) {
  vlog.info("Server gone");
  gtk_main_quit();
}

// Fields are read in the order they were sent. Returning false means that the message is not
// complete yet and has to be offered again; this happens just for clipboard text, the other
// branches finish in one call.
bool StatusWindow::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (!std::strcmp(name, "clientCutText")) {
    // The text may take several calls to arrive. cutActive_ records that the length has been read,
    // so that a later call does not take the first bytes of the text for a length.
    if (!cutActive_) {
      uint32_t length = in.readU32();
      cutKeep_ = std::min<uint32_t>(length, xagent::Agent::kMaxCutText);
      if (length > cutKeep_) vlog.info("Clipboard text of %u bytes cut to %u", length, cutKeep_);
      cutActive_ = true;
      // An empty text needs no reader; it skips the read below and is passed on as an empty
      // string.
      if (cutKeep_) cutReader_.init(&in, int(cutKeep_), nullptr, true);
    }
    std::string text;
    if (cutKeep_) {
      rdr::Bytes b = cutReader_.read(false);
      // Not all bytes are there yet: cutActive_ and cutReader_ keep their state for the next call.
      if (!b.data) return false;
      text.assign(reinterpret_cast<const char*>(b.data), size_t(b.length));
    }
    cutReader_.reset();
    cutActive_ = false;
    // Tested after the text was read, so a disabled clipboard still consumes the message and
    // leaves the state clear for the next one.
    if (clipboard_ && clipboardEnabled_) clipboard_->setText(text);
  } else if (!std::strcmp(name, "setServerName")) {
    serverName_ = in.readString8(true).c_str();
    gtk_window_set_title(GTK_WINDOW(window_), serverName_.c_str());
  } else if (!std::strcmp(name, "addRemConn")) {
    score::ConnInfo info;
    score::readConnInfo(info, in);
    bool added = in.readU8() != 0;
    connChanged(info, added);
  } else if (!std::strcmp(name, "showStatus")) {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  } else if (!std::strcmp(name, "enableClipboard")) {
    clipboardEnabled_ = in.readU8() != 0;
  } else if (!std::strcmp(name, "desktopStarted")) {
    in.readU8();
  } else if (!std::strcmp(name, "updateUi")) {
    in.skip(5);
    uint32_t seconds = in.readU32();
    in.skip(4);
    // Seconds to milliseconds: 5 gives 5000 and 3600 gives 3600000, while 3601 and above give -1.
    // The bound also keeps the product within an int.
    notifyTimeoutMs_ = seconds > 3600 ? -1 : int(seconds) * 1000;
  } else if (!std::strcmp(name, "GuestLoginUi")) {
    bool available = in.readU8() != 0;
    bool on = in.readU8() != 0;
    // Setting the button emits "toggled" at once. The flag tells onGuestToggled() that the server
    // made the change, so it is not sent back as if the user had clicked.
    updatingGuest_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(guest_), on);
    updatingGuest_ = false;
    gtk_widget_set_visible(guest_, available);
  } else if (!std::strcmp(name, "enableAddClient")) {
    gtk_widget_set_visible(addClient_, in.readU8() != 0);
  } else if (!std::strcmp(name, "addClientResult")) {
    // An error text follows only when the first byte is not zero; success is silent.
    if (in.readU8() != 0) {
      plat::String error = in.readString8(true);
      vlog.error("Connecting to the listening viewer failed: %s", error.c_str());
      notifier_.notify(serverName_.c_str(), error.c_str(), notifyTimeoutMs_);
    }
  } else if (!std::strcmp(name, "fopsNotification")) {
    bool started = in.readU8() != 0;
    plat::String user = in.readString(kMaxUserName, true);
    plat::DString s =
        loc::formatWith(LOC_TRANSLATE_RAW(started ? "fops_started_session_notification"
                                                  : "fops_ended_session_notification"),
                        user.c_str());
    notifier_.notify(serverName_.c_str(), s.c_str(), notifyTimeoutMs_);
  } else if (!std::strcmp(name, "FileTransferUi")) {
    bool enabled = in.readU8() != 0;
    bool viewers = in.readU8() != 0;
    // The window is made when file transfer is first enabled. Later messages reuse it, also to
    // tell it that transfers are off, and a disabling message before that creates nothing.
    if (enabled && !ftWindow_) makeFtWindow();
    if (ftWindow_) ftWindow_->setEnabled(enabled, viewers);
    gtk_widget_set_visible(fileTransfer_, enabled);
  } else if (!std::strcmp(name, "defaultPrinter")) {
    plat::String printer = in.readString8(true);
    try {
      makeDefaultPrinter(printer.c_str());
    } catch (plat::Exception& e) {
      vlog.error("Cannot make %s the default printer: %s", printer.c_str(), e.str());
    }
  } else if (!std::strcmp(name, "cloudStatus")) {
    cloudJoined_ = in.readU8() != 0;
    // The string is read but not used; what is displayed comes from info_.
    in.readString8(true);
    showCloud();
  } else if (!std::strcmp(name, "resolveEvent")) {
    // Nothing here resolves events of its own.
    in.readString8(true);
  }
  // "updateFeatures" and "showOptions" are for an options dialog, which
  // this user interface does not have.
  return true;
}

// The database and "cloudStatus" may arrive in either order; redrawing on both makes the line
// right once the second is there.
void StatusWindow::statusDbChanged(score::StatusDb*) {
  showCloud();
}

void StatusWindow::showCloud() {
  // Without a joined cloud, an entry or its "text", the line is hidden rather than left with an
  // old name.
  const score::StatusDb::Node* entry = cloudJoined_ ? info_.findNode("Dlg/Conn/Cloud") : nullptr;
  const char* name = entry ? entry->getAttr("text") : nullptr;
  if (!name) {
    gtk_widget_hide(cloud_);
    return;
  }
  // The name is plain text inside a markup label, so "R&D" has to become "R&amp;D". Otherwise the
  // label would reject the whole text.
  gchar* markup = g_markup_escape_text(name, -1);
  std::string text = markup;
  g_free(markup);
  // The server writes the team's name escaped; anything that is not markup
  // is shown as it is.
  if (const char* detail = entry->getAttr("detailHtml")) {
    text += "\n";
    // Checked by itself before it is appended, so that a broken detail is escaped without spoiling
    // the name above it.
    if (pango_parse_markup(detail, -1, 0, nullptr, nullptr, nullptr, nullptr)) {
      text += detail;
    } else {
      markup = g_markup_escape_text(detail, -1);
      text += markup;
      g_free(markup);
    }
  }
  gtk_label_set_markup(GTK_LABEL(cloud_), text.c_str());
  gtk_widget_show(cloud_);
}

void StatusWindow::sendU8(const char* name, uint8_t value) {
  rdr::FramedOutStream& os = channel_.writeMsg(name);
  os.writeU8(value);
  os.endMsg(true);
}

// Each new widget moves to the top, so of two added in turn the second stands first. Only the
// widget itself is shown, so its children must be made visible by the caller.
void StatusWindow::addAction(GtkWidget* widget) {
  gtk_box_pack_start(GTK_BOX(box_), widget, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), widget, 0);
  gtk_widget_show(widget);
}

void StatusWindow::onGuestToggled(GtkToggleButton* button, void* self) {
  auto* w = static_cast<StatusWindow*>(self);
  if (!w->updatingGuest_) w->sendU8("GuestLoginEnable", gtk_toggle_button_get_active(button));
}

void StatusWindow::onAddClient(GtkButton*, void* self) {
  static_cast<StatusWindow*>(self)->askAddClient();
}

// gtk_dialog_run() runs a nested main loop, so other events are still handled while the question
// is open. The message is therefore begun only after it returns, and no half-written message is
// left on the channel meanwhile.
void StatusWindow::askAddClient() {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      LOC_TRANSLATE("smisc_addclientdialog_title"), GTK_WINDOW(window_), GTK_DIALOG_MODAL,
      LOC_TRANSLATE("smisc_addclientdialog_connect"), GTK_RESPONSE_ACCEPT, nullptr);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  GtkWidget* label = gtk_label_new(LOC_TRANSLATE("smisc_addclientdialog_client"));
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 4);
  GtkWidget* entry = gtk_entry_new();
  // Enter in the field acts as the connect button, which is made the default response below.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 4);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_widget_show_all(dialog);
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // GTK owns the returned text, so it is copied before the dialog and its entry are destroyed.
    // An empty entry sends nothing.
    std::string target = gtk_entry_get_text(GTK_ENTRY(entry));
    if (!target.empty()) {
      rdr::FramedOutStream& os = channel_.writeMsg("addClient");
      os.writeString8(target.c_str());
      os.endMsg(true);
    }
  }
  gtk_widget_destroy(dialog);
}

// A new window knows no viewers, so it gets the current ones at once instead of waiting for the
// next connection change.
void StatusWindow::makeFtWindow() {
  ftWindow_.reset(new FileTransferWindow(&channel_, fetchDir_));
  updateFtViewers();
}

void StatusWindow::openFileTransfer() {
  if (!ftWindow_) makeFtWindow();
  ftWindow_->present();
}

void StatusWindow::onFileTransfer(GtkButton*, void* self) {
  static_cast<StatusWindow*>(self)->openFileTransfer();
}

// Hands over the whole list each time, so removed connections drop out by themselves. A missing
// endpoint is passed as an empty string.
void StatusWindow::updateFtViewers() {
  if (!ftWindow_) return;
  std::vector<FileTransferWindow::Viewer> viewers;
  for (const Row& r : rows_)
    viewers.push_back({describe(r.info),
                       r.info.peerEndpoint.isNull() ? "" : r.info.peerEndpoint.c_str(),
                       r.info.localEndpoint.isNull() ? "" : r.info.localEndpoint.c_str()});
  ftWindow_->setViewers(viewers);
}

void StatusWindow::desktopClipboardChanged(const std::string& text) {
  vlog.debug("Desktop clipboard: %zu bytes%s", text.size(), clipboardEnabled_ ? "" : " (off)");
  if (!clipboardEnabled_) return;
  rdr::FramedOutStream& os = channel_.writeMsg("serverCutText");
  // The length goes ahead of the raw bytes, so a text with a zero byte in it is sent whole.
  os.writeU32(uint32_t(text.size()));
  os.writeBytes(text.data(), text.size());
  os.endMsg(true);
}

// Repeats do no harm: adding a connection already listed makes no second row and no second
// notification, and removing an unknown one changes nothing.
void StatusWindow::connChanged(const score::ConnInfo& info, bool added) {
  auto it = std::find_if(rows_.begin(), rows_.end(),
                         [&](const Row& r) { return sameConn(r.info, info); });
  std::string who = describe(info);
  if (added) {
    if (it == rows_.end()) {
      addRow(info);
      plat::DString s =
          loc::formatWith(LOC_TRANSLATE_RAW("smisc_ui_notify_connected_fmt"), who.c_str());
      notifier_.notify(serverName_.c_str(), s.c_str(), notifyTimeoutMs_);
    }
  } else if (it != rows_.end()) {
    // The widget has to be destroyed first, as erasing the row makes `it` invalid.
    gtk_widget_destroy(it->widget);
    rows_.erase(it);
    plat::DString s =
        loc::formatWith(LOC_TRANSLATE_RAW("smisc_ui_notify_disconnected_fmt"), who.c_str());
    notifier_.notify(serverName_.c_str(), s.c_str(), notifyTimeoutMs_);
  }
  updateEmpty();
  updateFtViewers();
}

// With permissions "v" the label reads "ann - host (v)"; without any, the brackets are left out.
void StatusWindow::addRow(const score::ConnInfo& info) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  std::string text = describe(info);
  if (!info.permissions.isNull()) text += std::string(" (") + info.permissions.c_str() + ")";
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new(text.c_str()), FALSE, FALSE, 0);
  GtkWidget* button =
      gtk_button_new_with_label(LOC_TRANSLATE("smisc_suimoduledisconnectclient_mi_disconnect"));
  g_signal_connect(button, "clicked", G_CALLBACK(onDisconnect), this);
  gtk_box_pack_end(GTK_BOX(row), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(list_), row, FALSE, FALSE, 0);
  gtk_widget_show_all(row);
  rows_.push_back(Row{info, row});
}

void StatusWindow::updateEmpty() {
  gtk_widget_set_visible(empty_, rows_.empty());
}

// This only asks the server. The row stays until the server reports the removal with "addRemConn".
void StatusWindow::disconnect(const score::ConnInfo& info) {
  rdr::FramedOutStream& os = channel_.writeMsg("disconnClient");
  os.writeString8(info.peerEndpoint.isNull() ? "" : info.peerEndpoint.c_str());
  os.writeString8(info.localEndpoint.isNull() ? "" : info.localEndpoint.c_str());
  os.endMsg(true);
}

void StatusWindow::onDisconnect(GtkButton* button, void* self) {
  auto* w = static_cast<StatusWindow*>(self);
  // The button sits directly in its row's box, so its parent is the widget kept in rows_. Wrapping
  // the button in another container would break this lookup.
  GtkWidget* row = gtk_widget_get_parent(GTK_WIDGET(button));
  for (const Row& r : w->rows_)
    if (r.widget == row) {
      w->disconnect(r.info);
      return;
    }
}

// The status window only hides: the server decides when the process ends.
int StatusWindow::onDelete(GtkWidget* widget, GdkEvent*, void*) {
  gtk_widget_hide(widget);
  // TRUE keeps GTK from destroying the window, which "showStatus" brings back and the destructor
  // still needs.
  return TRUE;
}

}  // namespace ui
