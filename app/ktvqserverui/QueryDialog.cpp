/*
 * Asks the desktop user whether a connection may go ahead, one query at a time. readMsg() fills
 * query_ from a "start" message and calls show(), which builds the window and starts a one-second
 * timer. The buttons, closing the window and the end of the countdown all lead to answer(), which
 * sends "result", moves number_ on and takes the window down through close(). A non-null window_
 * marks a query as open, and timer_ is 0 while no timer runs. When the channel closes, the GTK
 * main loop is ended.
 */
#include "app/ktvqserverui/QueryDialog.h"

#include "app/ktvqserverui/QueryLayout.h"

#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"

namespace ui {

namespace {

plat::LogSrc vlog("QueryDialog");

// The administrator's message is restricted markup; anything that does not
// parse is shown as plain text.
void setMessage(GtkLabel* label, const std::string& text) {
  // With null outputs this only checks the text: "a < b" fails and is shown literally, while
  // "<b>a</b>" passes and comes out bold.
  if (pango_parse_markup(text.c_str(), -1, 0, nullptr, nullptr, nullptr, nullptr))
    gtk_label_set_markup(label, text.c_str());
  else
    gtk_label_set_text(label, text.c_str());
}

}  // namespace

// Both readers are registered before the channel is accepted, so that the first "start" finds one.
QueryDialog::QueryDialog(io::Io* io) : channel_(this, "QueryConnect", false) {
  ipc = &channel_;
  channel_.addReader("start", this);
  channel_.addReader("cancel", this);
  channel_.ioAccept(io);
}

// An open query is dropped without a "result". Its timer has to go too, or tick() would run on a
// destroyed object.
QueryDialog::~QueryDialog() {
  close();
  channel_.removeReader(this);
  ipc = nullptr;
}

// A user name wins over the class. Classes are compared exactly, so an empty name with "Guest"
// gives the guest prompt, while "guest" or an unknown class falls through to the anonymous one.
std::string QueryDialog::promptMarkup(const std::string& userName, const std::string& userClass) {
  static const struct {
    const char* userClass;
    const char* key;
  } kClassPrompts[] = {
      {"Admin", "smisc_queryconnect_prompt_admin_marked_up"},
      {"Guest", "smisc_queryconnect_prompt_guest_marked_up"},
      {"ViewOnly", "smisc_queryconnect_prompt_viewonly_marked_up"},
      {"InputOnly", "smisc_queryconnect_prompt_inputonly_marked_up"},
      {"Anonymous", "smisc_queryconnect_prompt_anon_marked_up"},
  };
  if (!userName.empty()) {
    // The format is markup, so the name is escaped first: "R&D" goes in as "R&amp;D" and cannot
    // break the prompt or style it.
    plat::DString s =
        loc::formatWith(LOC_TRANSLATE_RAW("smisc_queryconnect_prompt_name_marked_up_fmt"),
                        markupEscaped(userName).c_str());
    return s.c_str();
  }
  for (const auto& p : kClassPrompts)
    if (userClass == p.userClass) return LOC_TRANSLATE(p.key);
  return LOC_TRANSLATE("smisc_queryconnect_prompt_anon_marked_up");
}

void QueryDialog::ipcClosed(io::MsgIpc*) {
  vlog.info("Server gone");
  gtk_main_quit();
}

bool QueryDialog::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (!std::strcmp(name, "cancel")) {
    if (window_) close();
    number_++;
    return true;
  }
  // The fields are read in the order they were sent, into a local, so that a message that throws
  // halfway leaves query_ and an open dialog as they were.
  Query q;
  q.userName = in.readString8(true).c_str();
  q.userClass = in.readString8(true).c_str();
  q.timeoutSeconds = in.readU16();
  uint32_t length = in.readU32();
  // Checked before the text is read: 4096 bytes pass, 4097 throw.
  if (length > 4096) throw plat::Exception(0, "Query message of %u bytes", length);
  q.message = in.readStringN(int(length), true).c_str();
  q.timeoutPerms = in.readString8(true).c_str();
  q.offerViewOnly = in.readU8() != 0;
  // A query still open when the next arrives counts as rejected, so that
  // both ends keep the same numbers.
  if (window_) answer("", false);
  query_ = std::move(q);
  show();
  return true;
}

void QueryDialog::show() {
  QueryLayout l =
      makeQueryLayout(LOC_TRANSLATE("smisc_queryconnect_title"),
                      promptMarkup(query_.userName, query_.userClass), G_CALLBACK(onDelete), this);
  window_ = l.window;
  if (!query_.message.empty()) {
    GtkWidget* message = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    setMessage(GTK_LABEL(message), query_.message);
    gtk_box_pack_start(GTK_BOX(l.box), message, FALSE, FALSE, 0);
  }
  countdown_ = gtk_label_new(nullptr);
  gtk_box_pack_start(GTK_BOX(l.box), countdown_, FALSE, FALSE, 0);

  addQueryButton(l, LOC_TRANSLATE("smisc_queryconnect_action_accept"), G_CALLBACK(onAccept), this);
  if (query_.offerViewOnly)
    addQueryButton(l, LOC_TRANSLATE("smisc_queryconnect_action_viewonly"), G_CALLBACK(onViewOnly),
                   this);
  addQueryButton(l, LOC_TRANSLATE("smisc_queryconnect_action_reject"), G_CALLBACK(onReject), this);

  remaining_ = query_.timeoutSeconds;
  updateCountdown();
  // The first tick comes after about a second: a time-out of 3 shows 3, 2, 1 and answers on the
  // third tick. A time-out of 0 shows 0 and still answers on the first tick.
  timer_ = g_timeout_add_seconds(1, tick, this);
  presentQueryLayout(l);
}

// May be called with nothing open; the fields are cleared so that a second call does nothing.
void QueryDialog::close() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  countdown_ = nullptr;
}

// Empty timeoutPerms means that running out of time rejects, and the text tells the user so.
void QueryDialog::updateCountdown() {
  const char* outcome =
      LOC_TRANSLATE(query_.timeoutPerms.empty() ? "smisc_queryconnect_text_rejected"
                                                : "smisc_queryconnect_text_accepted");
  plat::DString s = loc::formatWith(LOC_TRANSLATE_RAW("smisc_queryconnect_consequence"),
                                    int(remaining_), outcome);
  gtk_label_set_text(GTK_LABEL(countdown_), s.c_str());
}

// The number is written before it moves on, so the result carries that of the query it answers.
// `perms` may point into query_.timeoutPerms, which close() leaves alone.
void QueryDialog::answer(const char* perms, bool byUser) {
  vlog.info("Query %u answered '%s'%s", number_, perms, byUser ? " by user" : "");
  rdr::FramedOutStream& os = channel_.writeMsg("result");
  os.writeU32(number_);
  os.writeString8(perms);
  os.writeU8(byUser ? 1 : 0);
  os.endMsg(true);
  number_++;
  close();
}

int QueryDialog::tick(void* self) {
  auto* d = static_cast<QueryDialog*>(self);
  if (d->remaining_ > 0) d->remaining_--;
  if (d->remaining_ == 0) {
    // Returning G_SOURCE_REMOVE ends this timer; clearing timer_ first keeps close() from removing
    // the same source again.
    d->timer_ = 0;
    d->answer(d->query_.timeoutPerms.c_str(), false);
    return G_SOURCE_REMOVE;
  }
  d->updateCountdown();
  return G_SOURCE_CONTINUE;
}

void QueryDialog::onAccept(GtkButton*, void* self) {
  static_cast<QueryDialog*>(self)->answer("f", true);
}

void QueryDialog::onViewOnly(GtkButton*, void* self) {
  static_cast<QueryDialog*>(self)->answer("v", true);
}

void QueryDialog::onReject(GtkButton*, void* self) {
  static_cast<QueryDialog*>(self)->answer("", true);
}

// Closing the window is no consent: it rejects.
int QueryDialog::onDelete(GtkWidget*, GdkEvent*, void* self) {
  // answer() has destroyed the window by the time this returns, and TRUE keeps GTK's default
  // handler from destroying it too.
  static_cast<QueryDialog*>(self)->answer("", false);
  return TRUE;
}

}  // namespace ui
