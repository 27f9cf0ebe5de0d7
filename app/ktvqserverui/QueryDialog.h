// The query-connect side of ktvqserverui (started with -QueryConnectApp):
// shows one dialog per "start" on the channel "QueryConnect", counts down
// the time-out and answers with "result". Queries are numbered from 0; a
// query ends with the answer or with the server's "cancel".
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "kqcore/base/io/MsgIpc.h"

namespace ui {

class QueryDialog : private io::MsgIpc::Callback, private io::MsgIpc::Reader {
 public:
  struct Query {
    std::string userName;
    std::string userClass;
    unsigned timeoutSeconds = 0;
    std::string message;
    std::string timeoutPerms;
    bool offerViewOnly = false;
  };

  explicit QueryDialog(io::Io* io);
  ~QueryDialog() override;
  QueryDialog(const QueryDialog&) = delete;
  QueryDialog& operator=(const QueryDialog&) = delete;

  // The prompt for a user name and class, as Pango markup.
  static std::string promptMarkup(const std::string& userName, const std::string& userClass);

 private:
  void ipcClosed(io::MsgIpc*) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  void show();
  void close();
  void updateCountdown();
  // Sends "result" and ends the query.
  void answer(const char* perms, bool byUser);

  static int tick(void* self);
  static void onAccept(GtkButton*, void* self);
  static void onViewOnly(GtkButton*, void* self);
  static void onReject(GtkButton*, void* self);
  static int onDelete(GtkWidget*, GdkEvent*, void* self);

  io::MsgIpc channel_;
  uint32_t number_ = 0;
  Query query_;
  unsigned remaining_ = 0;
  GtkWidget* window_ = nullptr;
  GtkWidget* countdown_ = nullptr;
  unsigned timer_ = 0;
};

}  // namespace ui
