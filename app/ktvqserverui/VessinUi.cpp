/*
 * Turns messages from the server into two GTK windows and clicks into messages back. A result
 * reaches showCode(), which builds its window once and then reuses it; a question reaches
 * showPrompt(), which makes a new prompt each time. Accept, Reject and closing the prompt meet in
 * answer(), where a non-null prompt_ is the sign that a question is open. A plat::Exception from a
 * write is logged and goes no further.
 */
#include "app/ktvqserverui/VessinUi.h"

#include "app/ktvqserverui/QueryLayout.h"

#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"

namespace ui {

namespace {

plat::LogSrc vlog("VessinUi");

}  // namespace

VessinUi::VessinUi(io::MsgIpc* channel) {
  ipc = channel;
  for (const char* n :
       {"vessinGenerateResult", "vessinQuery", "vessinQueryCancel", "vessinInboundEnableChanged"})
    channel->addReader(n, this);
  codeButton_ = gtk_button_new_with_label(LOC_TRANSLATE("ui_vessin_code_action"));
  // Takes a reference of its own, so that the pointer stays valid even if the container showing
  // the button is destroyed first.
  g_object_ref_sink(codeButton_);
  // Off until the server says inbound connections are allowed.
  gtk_widget_set_sensitive(codeButton_, FALSE);
  g_signal_connect(codeButton_, "clicked", G_CALLBACK(onCodeClicked), this);
}

VessinUi::~VessinUi() {
  closePrompt();
  if (codeWindow_) gtk_widget_destroy(codeWindow_);
  // The button can outlive this object inside its container, and a later click would then call
  // into freed memory.
  g_signal_handlers_disconnect_by_data(codeButton_, this);
  g_object_unref(codeButton_);
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

std::string VessinUi::promptMarkup(const std::string& userName, const std::string& email) {
  std::string who;
  if (!userName.empty() && !email.empty())
    who = userName + " (" + email + ")";
  else
    who = userName.empty() ? email : userName;
  if (who.empty()) who = LOC_TRANSLATE("ui_vessin_query_unknown");
  // The name comes from outside, so its angle brackets and ampersands are escaped to show as typed
  // instead of being parsed as Pango markup.
  std::string bold = "<b>" + markupEscaped(who) + "</b>";
  plat::DString s = loc::formatWith(LOC_TRANSLATE_RAW("ui_vessin_query_prompt_fmt"), bold.c_str());
  return s.c_str();
}

bool VessinUi::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (!std::strcmp(name, "vessinGenerateResult")) {
    std::string text = in.readString8(true).c_str();
    // A code is one word of letters, digits and dashes; anything else is
    // the reason there is none.
    bool failed = text.empty() || text.size() > 64 ||
                  text.find_first_not_of(
                      "0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                      "abcdefghijklmnopqrstuvwxyz") != std::string::npos;
    // "123456789" passes all three tests and is shown as a code; a sentence fails at its first
    // space, and an empty text fails too.
    showCode(text, failed);
  } else if (!std::strcmp(name, "vessinQuery")) {
    std::string user = in.readString8(true).c_str();
    std::string email = in.readString8(true).c_str();
    // The answer repeats the question's number.
    queryNumber_ = in.readU32();
    showPrompt(user, email);
  } else if (!std::strcmp(name, "vessinQueryCancel")) {
    vlog.info("Question withdrawn");
    closePrompt();
  } else {
    // Reached for the one remaining name registered in the constructor; a further name added there
    // needs its own branch, or its body would be read as these two flags.
    bool enabled = in.readU8() != 0;
    bool byPolicy = in.readU8() != 0;
    vlog.info("Inbound one-time-code connections %s%s", enabled ? "allowed" : "not allowed",
              byPolicy ? " by policy" : "");
    gtk_widget_set_sensitive(codeButton_, enabled);
  }
  return true;
}

void VessinUi::onCodeClicked(GtkButton*, void* self) {
  static_cast<VessinUi*>(self)->askForCode();
}

void VessinUi::askForCode() {
  if (!ipc) return;
  try {
    ipc->writeMsg("vessinGenerate").endMsg(true);
  } catch (plat::Exception& e) {
    vlog.error("vessinGenerate: %s", e.str());
    return;
  }
  showCode(LOC_TRANSLATE("ui_vessin_code_waiting"), false);
  // The header label exists only after showCode() has run, and its intro about passing on a code
  // does not fit the waiting text.
  gtk_label_set_text(GTK_LABEL(codeHeader_), "");
}

void VessinUi::showCode(const std::string& text, bool failed) {
  if (!codeWindow_) {
    codeWindow_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(codeWindow_), LOC_TRANSLATE("ui_vessin_code_title"));
    gtk_window_set_keep_above(GTK_WINDOW(codeWindow_), TRUE);
    gtk_window_set_position(GTK_WINDOW(codeWindow_), GTK_WIN_POS_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(codeWindow_), 12);
    g_signal_connect(codeWindow_, "delete-event", G_CALLBACK(onCodeDelete), this);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_add(GTK_CONTAINER(codeWindow_), box);
    codeHeader_ = gtk_label_new(nullptr);
    gtk_box_pack_start(GTK_BOX(box), codeHeader_, FALSE, FALSE, 0);
    codeText_ = gtk_label_new(nullptr);
    gtk_label_set_selectable(GTK_LABEL(codeText_), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(codeText_), TRUE);
    gtk_box_pack_start(GTK_BOX(box), codeText_, FALSE, FALSE, 0);
  }
  gtk_label_set_text(GTK_LABEL(codeHeader_),
                     LOC_TRANSLATE(failed ? "ui_vessin_code_failed" : "ui_vessin_code_intro"));
  // The code large; an error as plain text.
  if (failed) {
    gtk_label_set_text(GTK_LABEL(codeText_), text.c_str());
  } else {
    std::string markup =
        "<span size=\"xx-large\" weight=\"bold\">" + markupEscaped(text) + "</span>";
    gtk_label_set_markup(GTK_LABEL(codeText_), markup.c_str());
  }
  // The success format has no placeholder, so the code itself stays out of the log.
  vlog.info(failed ? "No code: %s" : "Code shown", text.c_str());
  gtk_widget_show_all(codeWindow_);
  gtk_window_present(GTK_WINDOW(codeWindow_));
}

int VessinUi::onCodeDelete(GtkWidget*, GdkEvent*, void* self) {
  auto* me = static_cast<VessinUi*>(self);
  // Hiding and returning TRUE stops GTK from destroying the window, so codeWindow_ and its labels
  // stay valid for the next showCode().
  gtk_widget_hide(me->codeWindow_);
  return TRUE;
}

// In the look of the query-connect dialog: Accept and Reject.
void VessinUi::showPrompt(const std::string& userName, const std::string& email) {
  // The server asks again only once the last question is over.
  closePrompt();
  QueryLayout l = makeQueryLayout(LOC_TRANSLATE("ui_vessin_query_title"),
                                  promptMarkup(userName, email), G_CALLBACK(onPromptDelete), this);
  prompt_ = l.window;
  addQueryButton(l, LOC_TRANSLATE("smisc_queryconnect_action_accept"), G_CALLBACK(onAccept), this);
  addQueryButton(l, LOC_TRANSLATE("smisc_queryconnect_action_reject"), G_CALLBACK(onReject), this);
  vlog.info("Asking about %s", userName.empty() ? email.c_str() : userName.c_str());
  presentQueryLayout(l);
}

void VessinUi::closePrompt() {
  if (!prompt_) return;
  GtkWidget* p = prompt_;
  // Cleared before the destroy, so that a handler running during it finds no open prompt.
  prompt_ = nullptr;
  gtk_widget_destroy(p);
}

// Does nothing without an open prompt, so a question gets at most one answer. The prompt closes
// first and thus goes away even when the channel is gone or the write fails.
void VessinUi::answer(const char* perms) {
  if (!prompt_) return;
  closePrompt();
  vlog.info("Answered '%s'", perms);
  if (!ipc) return;
  try {
    rdr::FramedOutStream& os = ipc->writeMsg("vessinQueryResult");
    os.writeString8(perms);
    os.writeU8(0);
    // Accepting question 1 sends "f", 0 and 1; the reader must take them in this order.
    os.writeU32(queryNumber_);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    vlog.error("vessinQueryResult: %s", e.str());
  }
}

void VessinUi::onAccept(GtkButton*, void* self) {
  static_cast<VessinUi*>(self)->answer("f");
}

void VessinUi::onReject(GtkButton*, void* self) {
  static_cast<VessinUi*>(self)->answer("");
}

// Closing the prompt is no consent: it rejects.
int VessinUi::onPromptDelete(GtkWidget*, GdkEvent*, void* self) {
  static_cast<VessinUi*>(self)->answer("");
  return TRUE;
}

}  // namespace ui
