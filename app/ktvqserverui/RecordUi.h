// The session-recording side of ktvqserverui on the channel "Ui": the
// question whether a viewer may record ("recordQuery", answered with
// "recordQueryResult") and the notices of who records ("recordNotification").
// The server keeps the question's time limit; a question it withdraws (time
// 0) that is still open is closed and answered as refused, so that every
// question gets exactly one answer.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "kqcore/base/io/MsgIpc.h"

namespace ui {

class RecordUi : private io::MsgIpc::Reader {
 public:
  explicit RecordUi(io::MsgIpc* channel);
  ~RecordUi() override;
  RecordUi(const RecordUi&) = delete;
  RecordUi& operator=(const RecordUi&) = delete;

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* m) override;

  void showQuestion(unsigned timeoutSeconds, const std::string& markup);
  void closeQuestion();
  // uiFlag: the desktop user chose.
  void answer(bool allowed, bool uiFlag);
  void showNotice(const std::string& text, uint32_t durationMs);
  void hideNotice();

  static void onResponse(GtkDialog* dialog, int response, void* self);
  static int onNoticeTimeout(void* self);

  GtkWidget* question_ = nullptr;
  GtkWidget* notice_ = nullptr;
  GtkWidget* noticeLabel_ = nullptr;
  unsigned noticeTimer_ = 0;
};

}  // namespace ui
