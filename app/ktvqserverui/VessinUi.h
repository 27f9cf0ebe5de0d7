// The one-time-code side of ktvqserverui on the channel "Ui": an action that
// asks the server for a code ("vessinGenerate") and shows what comes back
// ("vessinGenerateResult": the code or the error), and the accept/reject
// prompt for a viewer that came with a code ("vessinQuery", answered with
// "vessinQueryResult" carrying the question's number; "vessinQueryCancel"
// withdraws it). The server keeps the time limit: the prompt stays until it
// is answered or withdrawn.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "kqcore/base/io/MsgIpc.h"

namespace ui {

class VessinUi : private io::MsgIpc::Reader {
 public:
  explicit VessinUi(io::MsgIpc* channel);
  ~VessinUi() override;
  VessinUi(const VessinUi&) = delete;
  VessinUi& operator=(const VessinUi&) = delete;

  // The action's button, for the status window to show; usable only while
  // the server allows inbound one-time-code connections.
  GtkWidget* codeButton() const noexcept { return codeButton_; }

  // Who asks, as Pango markup: the name and the e-mail address as far as
  // they are known.
  static std::string promptMarkup(const std::string& userName, const std::string& email);

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* m) override;

  void askForCode();
  void showCode(const std::string& text, bool failed);
  void showPrompt(const std::string& userName, const std::string& email);
  void closePrompt();
  void answer(const char* perms);

  static void onCodeClicked(GtkButton*, void* self);
  static void onAccept(GtkButton*, void* self);
  static void onReject(GtkButton*, void* self);
  static int onPromptDelete(GtkWidget*, GdkEvent*, void* self);
  static int onCodeDelete(GtkWidget*, GdkEvent*, void* self);

  GtkWidget* codeButton_;
  GtkWidget* codeWindow_ = nullptr;
  GtkWidget* codeHeader_ = nullptr;
  GtkWidget* codeText_ = nullptr;
  GtkWidget* prompt_ = nullptr;
  // Of the question the prompt shows.
  uint32_t queryNumber_ = 0;
};

}  // namespace ui
