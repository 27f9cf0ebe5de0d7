// The status side of ktvqserverui: speaks the channel "Ui" with the server
// core, mirrors its status databases, lists the connected viewers with a
// disconnect action, carries the desktop clipboard, announces connections as
// desktop notifications, offers the Guest Access switch and reverse
// connections while the server allows them, and shows the server's cloud
// identity while it is joined to a cloud team.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ktvqserverui/FileTransferWindow.h"
#include "app/ktvqserverui/Notifier.h"
#include "app/ktvqserverui/UiClipboard.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/rdr/ByteReader.h"
#include "libs/score/ConnInfo.h"
#include "libs/score/StatusDb.h"
#include "libs/score/StatusEventDb.h"

namespace ui {

class StatusWindow : private io::MsgIpc::Callback,
                     private io::MsgIpc::Reader,
                     private score::StatusDb::Observer,
                     private UiClipboard::Callback {
 public:
  // `xDisplay`: where the clipboard lives; null for none.
  StatusWindow(io::Io* io, const char* xDisplay);
  // Opens the file-transfer window at once, before the server enables file
  // transfer.
  void openFileTransfer();
  // Where the file-transfer window fetches to; empty for its default.
  void setFetchDir(const std::string& dir) { fetchDir_ = dir; }
  // Another part's action, shown first in the window.
  void addAction(GtkWidget* widget);
  // The channel "Ui", for the other readers of its messages.
  io::MsgIpc& channel() noexcept { return channel_; }
  ~StatusWindow() override;
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;

 private:
  struct Row {
    score::ConnInfo info;
    GtkWidget* widget;
  };

  void ipcClosed(io::MsgIpc*) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void desktopClipboardChanged(const std::string& text) override;
  void statusDbChanged(score::StatusDb* db) override;
  // The connection dialog's cloud entry while "cloudStatus" says joined.
  void showCloud();

  void connChanged(const score::ConnInfo& info, bool added);
  void addRow(const score::ConnInfo& info);
  void updateEmpty();
  void disconnect(const score::ConnInfo& info);

  void sendU8(const char* name, uint8_t value);
  // Asks for the endpoint of a listening viewer and sends "addClient".
  void askAddClient();

  static void onDisconnect(GtkButton* button, void* self);
  static void onGuestToggled(GtkToggleButton* button, void* self);
  static void onAddClient(GtkButton* button, void* self);
  static void onFileTransfer(GtkButton* button, void* self);
  void makeFtWindow();
  void updateFtViewers();
  static int onDelete(GtkWidget*, GdkEvent*, void*);

  io::MsgIpc channel_;
  // Mirrors of the server's status databases, kept up to date on the channel.
  score::StatusDb info_;
  score::StatusEventDb events_;
  std::vector<Row> rows_;
  GtkWidget* window_;
  GtkWidget* box_;
  GtkWidget* list_;
  GtkWidget* empty_;
  GtkWidget* guest_;
  GtkWidget* addClient_;
  GtkWidget* fileTransfer_;
  GtkWidget* cloud_;
  bool cloudJoined_ = false;
  // Made when first needed: it listens for the server from then on.
  std::unique_ptr<FileTransferWindow> ftWindow_;
  std::string fetchDir_;
  // Set while the server's own state is shown, so that it is not echoed.
  bool updatingGuest_ = false;
  int notifyTimeoutMs_ = -1;
  std::string serverName_;
  Notifier notifier_;
  std::unique_ptr<UiClipboard> clipboard_;
  bool clipboardEnabled_ = false;
  rdr::ByteReader cutReader_;
  bool cutActive_ = false;
  uint32_t cutKeep_ = 0;
};

}  // namespace ui
