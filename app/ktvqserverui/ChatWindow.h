// The chat window of ktvqserverui: a transcript and an entry line. It shows
// the viewers' lines the server relays ("ChatMsg"), who joined and left
// ("ChatConn"), opens when a viewer asks ("ChatStart") or writes, and sends
// the desktop user's lines ("ChatSend") and whether it is shown and focused
// ("ChatRunning", "ChatFocus"). With a log file every transcript line is
// also appended there. The transcript shows its newest line unless the user
// has scrolled up to read.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "kqcore/base/io/MsgIpc.h"

namespace ui {

class ChatWindow : private io::MsgIpc::Reader {
 public:
  // `logFile`: empty for none.
  ChatWindow(io::MsgIpc* channel, std::string logFile);
  ~ChatWindow() override;
  ChatWindow(const ChatWindow&) = delete;
  ChatWindow& operator=(const ChatWindow&) = delete;

  GtkWidget* window() const noexcept { return window_; }
  // The transcript's vertical scrolling.
  GtkAdjustment* scrolling() const noexcept { return scroll_; }

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void present();
  void append(const std::string& line);
  // The last line is in view.
  bool atNewest() const;
  void sendU8(const char* name, bool value);
  // The entry's line to the viewers and the transcript.
  void sendEntry();

  static void onActivate(GtkWidget*, void* self);
  static void onShown(GtkWidget*, void* self);
  static void onHidden(GtkWidget*, void* self);
  static void onMapped(GtkWidget*, void* self);
  static int onFocusIn(GtkWidget*, GdkEvent*, void* self);
  static int onFocusOut(GtkWidget*, GdkEvent*, void* self);
  static int onDelete(GtkWidget*, GdkEvent*, void*);

  std::string logFile_;
  GtkWidget* window_;
  GtkWidget* entry_;
  GtkTextBuffer* transcript_;
  GtkTextView* view_;
  GtkTextMark* endMark_;
  GtkAdjustment* scroll_;
  // New lines scroll into view.
  bool follow_ = true;
  bool enabled_ = false;
};

}  // namespace ui
