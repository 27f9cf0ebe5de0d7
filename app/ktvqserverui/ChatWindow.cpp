/*
 * Builds a GTK window and ties it to a message channel in both directions. Incoming messages
 * arrive in readMsg, which turns them into transcript lines through append and opens the window
 * through present. GTK signals go the other way: the static handlers cast their data pointer back
 * to the object and send its state or the typed line. The enabled flag decides whether the window
 * may open, and the follow flag whether new lines scroll into view. The channel must be connected
 * for sending, but the transcript and log file work without it.
 */
#include "app/ktvqserverui/ChatWindow.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/chat/SChatExtension.h"

namespace ui {

namespace {

plat::LogSrc vlog("ChatWindow");

// The names readMsg is registered for. Each needs its own branch there: a name without one would
// return true with its fields unread.
const char* const kMessages[] = {"ChatUi", "ChatStart", "ChatMsg", "ChatConn"};

// "user (peer)", or the catalogue's name for a viewer without one.
std::string who(const plat::String& user, const plat::String& peer) {
  std::string name =
      *user.c_str() ? user.c_str() : LOC_TRANSLATE("chat_chatrender_unknown_remote_user");
  // An empty peer adds no parentheses, so user "ann" gives "ann", and with peer "desk" gives "ann
  // (desk)".
  if (*peer.c_str()) name += std::string(" (") + peer.c_str() + ")";
  return name;
}

}  // namespace

ChatWindow::ChatWindow(io::MsgIpc* channel, std::string logFile)
    : logFile_(std::move(logFile)), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  gtk_window_set_title(GTK_WINDOW(window_), LOC_TRANSLATE("chat_chatwindowimpl_title"));
  gtk_window_set_default_size(GTK_WINDOW(window_), 420, 300);
  gtk_container_set_border_width(GTK_CONTAINER(window_), 8);
  // Passes no object, as onDelete needs only the widget; the destructor's disconnect by data
  // therefore leaves this handler in place.
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(window_, "show", G_CALLBACK(onShown), this);
  g_signal_connect(window_, "hide", G_CALLBACK(onHidden), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocusIn), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(onFocusOut), this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(window_), box);
  GtkWidget* header = gtk_label_new(LOC_TRANSLATE("chat_cchatgui_header"));
  gtk_label_set_line_wrap(GTK_LABEL(header), TRUE);
  gtk_box_pack_start(GTK_BOX(box), header, FALSE, FALSE, 0);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  scroll_ = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
  GtkWidget* view = gtk_text_view_new();
  view_ = GTK_TEXT_VIEW(view);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_widget_set_can_focus(view, FALSE);
  transcript_ = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(transcript_, &end);
  // Stays at the end of the text: lines go in before it.
  endMark_ = gtk_text_buffer_create_mark(transcript_, nullptr, &end, FALSE);
  g_signal_connect(view, "map", G_CALLBACK(onMapped), this);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
  GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  entry_ = gtk_entry_new();
  g_signal_connect(entry_, "activate", G_CALLBACK(onActivate), this);
  gtk_box_pack_start(GTK_BOX(line), entry_, TRUE, TRUE, 0);
  GtkWidget* send = gtk_button_new_with_label(LOC_TRANSLATE("chat_cchatgui_send"));
  g_signal_connect(send, "clicked", G_CALLBACK(onActivate), this);
  gtk_box_pack_end(GTK_BOX(line), send, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(box), line, FALSE, FALSE, 0);
  // Shows the contents but not the window itself, which stays hidden until present() shows it.
  gtk_widget_show_all(box);
  // Typing goes to the entry line, not to the first button.
  gtk_window_set_focus(GTK_WINDOW(window_), entry_);

  ipc = channel;
  // Registered last, because readMsg uses the widgets built above.
  for (const char* name : kMessages) ipc->addReader(name, this);
}

ChatWindow::~ChatWindow() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
  // Must come before the destroy: hiding or losing focus on the way down would otherwise call
  // sendU8 on an object being destroyed.
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
}

bool ChatWindow::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (!std::strcmp(name, "ChatUi")) {
    enabled_ = in.readU8() != 0;
    vlog.info("Chat %s", enabled_ ? "enabled" : "disabled");
    // Hiding also runs onHidden, so the server gets "ChatRunning" 0 if the window was open.
    if (!enabled_) gtk_widget_hide(window_);
  } else if (!std::strcmp(name, "ChatStart")) {
    present();
  } else if (!std::strcmp(name, "ChatMsg")) {
    // Fields are read in the order they were written: user, peer, then the text, limited to
    // kMaxText.
    plat::String user = in.readString8(true);
    plat::String peer = in.readString8(true);
    plat::String text = in.readString(chat::SChatExtension::kMaxText, true);
    // Added before present(), so a line that comes while chat is disabled still reaches the
    // transcript and the log.
    append(who(user, peer) + ": " + text.c_str());
    present();
  } else if (!std::strcmp(name, "ChatConn")) {
    bool joined = in.readU8() != 0;
    plat::String user = in.readString8(true);
    plat::String peer = in.readString8(true);
    // No present() here: viewers coming and going never open the window.
    append("* " + who(user, peer) + (joined ? " joined" : " left"));
  }
  return true;
}

void ChatWindow::present() {
  // A window the server has not enabled stays closed.
  if (!enabled_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(entry_);
}

// One unit of slack absorbs rounding. With a page of 200 and an upper of 500, a value of 299
// counts as the end (499 >= 499) and 298 does not.
bool ChatWindow::atNewest() const {
  // A transcript not laid out yet has nothing below its view.
  return gtk_adjustment_get_value(scroll_) + gtk_adjustment_get_page_size(scroll_) >=
         gtk_adjustment_get_upper(scroll_) - 1;
}

void ChatWindow::append(const std::string& line) {
  // Where the user reads is only known while the window is shown; a hidden
  // one follows as it did when it was last shown.
  if (gtk_widget_get_mapped(GTK_WIDGET(view_))) follow_ = atNewest();
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(transcript_, &end);
  // The newline goes before every line but the first, so the text never ends in an empty line. The
  // insert moves the iterator past what it added, so it still marks the end below.
  if (gtk_text_buffer_get_char_count(transcript_) > 0)
    gtk_text_buffer_insert(transcript_, &end, "\n", 1);
  gtk_text_buffer_insert(transcript_, &end, line.data(), int(line.size()));
  // Done once the new line is laid out; a user who scrolled up to read
  // stays there.
  if (follow_) gtk_text_view_scroll_to_mark(view_, endMark_, 0, FALSE, 0, 0);
  if (logFile_.empty()) return;
  // Opened and closed for each line, so a written line does not wait in a buffer; a failed open
  // costs only the log entry.
  if (FILE* f = std::fopen(logFile_.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  } else {
    vlog.error("Cannot write the chat log %s", logFile_.c_str());
  }
}

void ChatWindow::sendU8(const char* name, bool value) {
  if (!ipc || !ipc->isConnected()) return;
  // The callers are GTK signal handlers, and an exception must not unwind through GTK's C code.
  try {
    rdr::FramedOutStream& os = ipc->writeMsg(name);
    os.writeU8(value ? 1 : 0);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    vlog.error("%s: %s", name, e.str());
  }
}

void ChatWindow::sendEntry() {
  std::string text = chat::SChatExtension::cutText(gtk_entry_get_text(GTK_ENTRY(entry_)));
  if (text.empty()) return;
  // Safe to clear now, since the text is already a copy. Text that is empty after cutting returned
  // above, leaving the entry untouched.
  gtk_entry_set_text(GTK_ENTRY(entry_), "");
  const char* user = g_get_user_name();
  plat::DString me =
      loc::formatWith(LOC_TRANSLATE_RAW("chat_chatwindowimpl_local_format"), user ? user : "");
  // Shown and logged before the channel is checked, so the user's line appears even when it cannot
  // be sent.
  append(std::string(me.c_str()) + ": " + text);
  if (!ipc || !ipc->isConnected()) return;
  try {
    rdr::FramedOutStream& os = ipc->writeMsg("ChatSend");
    os.writeString32(text.c_str());
    os.endMsg(true);
  } catch (plat::Exception& e) {
    vlog.error("ChatSend: %s", e.str());
  }
}

void ChatWindow::onActivate(GtkWidget*, void* self) {
  static_cast<ChatWindow*>(self)->sendEntry();
}

void ChatWindow::onShown(GtkWidget*, void* self) {
  static_cast<ChatWindow*>(self)->sendU8("ChatRunning", true);
}

void ChatWindow::onMapped(GtkWidget*, void* self) {
  auto* me = static_cast<ChatWindow*>(self);
  // Repeats the scroll that append asked for while the view was unmapped.
  if (me->follow_) gtk_text_view_scroll_to_mark(me->view_, me->endMark_, 0, FALSE, 0, 0);
}

void ChatWindow::onHidden(GtkWidget*, void* self) {
  static_cast<ChatWindow*>(self)->sendU8("ChatRunning", false);
}

int ChatWindow::onFocusIn(GtkWidget*, GdkEvent*, void* self) {
  static_cast<ChatWindow*>(self)->sendU8("ChatFocus", true);
  // FALSE lets GTK's own focus handling run as well.
  return FALSE;
}

int ChatWindow::onFocusOut(GtkWidget*, GdkEvent*, void* self) {
  static_cast<ChatWindow*>(self)->sendU8("ChatFocus", false);
  return FALSE;
}

// Closing only hides: the transcript stays for the next time.
int ChatWindow::onDelete(GtkWidget* widget, GdkEvent*, void*) {
  gtk_widget_hide(widget);
  // TRUE stops the default handler, which would destroy the window.
  return TRUE;
}

}  // namespace ui
