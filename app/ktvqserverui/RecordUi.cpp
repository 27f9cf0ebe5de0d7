/*
 * Puts the server's recording questions and notices on the desktop. readMsg() sends "recordQuery"
 * to showQuestion(), or to closeQuestion() when the time is 0, and "recordNotification" to
 * showNotice(). A click comes back through onResponse() and leaves through answer(). question_ is
 * non-null just while a question is open, whereas the notice window is made once and then hidden
 * and reused, with noticeTimer_ non-zero while its hiding is due.
 */
#include "app/ktvqserverui/RecordUi.h"

#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/screenrecorder/ScreenRecorderParams.h"

namespace ui {

namespace {

plat::LogSrc vlog("RecordUi");

// Longest question taken from the server.
constexpr unsigned kMaxQuestion = 64 * 1024;
// A notice with this duration gets no timer and stays until the next "recordNotification" replaces
// it or, with an empty text, hides it.
constexpr uint32_t kUntilNextNotice = 0xFFFFFFFF;

}  // namespace

// The translations are registered first, since the dialogs look up their texts by these keys.
RecordUi::RecordUi(io::MsgIpc* channel) {
  screenrecorder::registerTranslations();
  ipc = channel;
  channel->addReader("recordQuery", this);
  channel->addReader("recordNotification", this);
  vlog.info("Ready for recording questions");
}

RecordUi::~RecordUi() {
  // Removes the pending timer before the window goes, as its callback would otherwise use a
  // destroyed object.
  hideNotice();
  if (question_) gtk_widget_destroy(question_);
  question_ = nullptr;
  if (notice_) gtk_widget_destroy(notice_);
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool RecordUi::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (!std::strcmp(name, "recordQuery")) {
    unsigned timeout = in.readU16();
    // Time 0 withdraws the question. If the user has already answered, question_ is null and
    // nothing is sent, so the question does not get a second answer.
    if (timeout == 0) {
      if (question_) {
        vlog.info("Recording question withdrawn");
        closeQuestion();
        answer(false, false);
      }
      return true;
    }
    plat::String markup = in.readString(kMaxQuestion, true);
    showQuestion(timeout, markup.c_str());
  } else {
    plat::String text = in.readString8(true);
    showNotice(text.c_str(), in.readU32());
  }
  return true;
}

void RecordUi::showQuestion(unsigned timeoutSeconds, const std::string& markup) {
  // The server asks again only after an answer or once it has given up on
  // the one shown.
  closeQuestion();
  question_ = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                     GTK_BUTTONS_NONE, nullptr);
  GtkMessageDialog* dialog = GTK_MESSAGE_DIALOG(question_);
  // What does not parse as markup is shown as it came.
  if (pango_parse_markup(markup.c_str(), -1, 0, nullptr, nullptr, nullptr, nullptr))
    gtk_message_dialog_set_markup(dialog, markup.c_str());
  else
    g_object_set(dialog, "text", markup.c_str(), nullptr);
  plat::DString limit =
      loc::formatWith(LOC_TRANSLATE_RAW("screenrecorder_query_timeout_fmt"), timeoutSeconds);
  // The translated text goes in through "%s", so that a percent sign in it is not taken as a
  // format.
  gtk_message_dialog_format_secondary_text(dialog, "%s", limit.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(question_), LOC_TRANSLATE("screenrecorder_query_deny"),
                         GTK_RESPONSE_REJECT, LOC_TRANSLATE("screenrecorder_query_allow"),
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_title(GTK_WINDOW(question_), LOC_TRANSLATE("screenrecorder_query_header"));
  gtk_window_set_keep_above(GTK_WINDOW(question_), true);
  g_signal_connect(question_, "response", G_CALLBACK(onResponse), this);
  gtk_widget_show_all(question_);
  vlog.info("Recording question shown for %u seconds: %s", timeoutSeconds, markup.c_str());
}

// question_ is cleared before the widget is destroyed, so a handler that runs during the
// destruction finds no open question.
void RecordUi::closeQuestion() {
  if (!question_) return;
  GtkWidget* q = question_;
  question_ = nullptr;
  gtk_widget_destroy(q);
}

void RecordUi::onResponse(GtkDialog*, int response, void* self) {
  auto* me = static_cast<RecordUi*>(self);
  if (!me->question_) return;
  // Anything but the allow button counts as a refusal, including closing the dialog, which GTK
  // reports as a response of its own.
  bool allowed = response == GTK_RESPONSE_ACCEPT;
  me->closeQuestion();
  vlog.info("Recording %s by the desktop user", allowed ? "allowed" : "refused");
  me->answer(allowed, true);
}

// A failed write is logged and goes no further, as this also runs from a GTK signal handler, where
// an exception must not pass through C code.
void RecordUi::answer(bool allowed, bool uiFlag) {
  if (!ipc) return;
  try {
    rdr::FramedOutStream& os = ipc->writeMsg("recordQueryResult");
    os.writeU8(allowed ? 1 : 0);
    os.writeU8(uiFlag ? 1 : 0);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    vlog.error("recordQueryResult: %s", e.str());
  }
}

void RecordUi::showNotice(const std::string& text, uint32_t durationMs) {
  // Clears the old timer first; otherwise a notice due to end in 1 second would take down a new
  // one meant to last 10.
  hideNotice();
  if (text.empty()) return;
  vlog.info("Recording notice: %s", text.c_str());
  if (!notice_) {
    notice_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(notice_), LOC_TRANSLATE("screenrecorder_query_header"));
    gtk_window_set_decorated(GTK_WINDOW(notice_), false);
    gtk_window_set_keep_above(GTK_WINDOW(notice_), true);
    // Without focus the notice does not take the keyboard from the window the user is typing in.
    gtk_window_set_accept_focus(GTK_WINDOW(notice_), false);
    gtk_container_set_border_width(GTK_CONTAINER(notice_), 12);
    // A plain-text notice: the label never reads it as markup.
    noticeLabel_ = gtk_label_new(nullptr);
    gtk_container_add(GTK_CONTAINER(notice_), noticeLabel_);
    // Closing hides the window instead of destroying it, so notice_ and noticeLabel_ stay valid
    // for the next notice.
    g_signal_connect(notice_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  }
  gtk_label_set_text(GTK_LABEL(noticeLabel_), text.c_str());
  gtk_widget_show_all(notice_);
  if (durationMs != kUntilNextNotice)
    noticeTimer_ = g_timeout_add(durationMs, onNoticeTimeout, this);
}

void RecordUi::hideNotice() {
  if (noticeTimer_) g_source_remove(noticeTimer_);
  noticeTimer_ = 0;
  if (notice_) gtk_widget_hide(notice_);
}

int RecordUi::onNoticeTimeout(void* self) {
  auto* me = static_cast<RecordUi*>(self);
  // The source ends with the return value below, so hideNotice() must not find its number and
  // remove it as well.
  me->noticeTimer_ = 0;
  me->hideNotice();
  return G_SOURCE_REMOVE;
}

}  // namespace ui
