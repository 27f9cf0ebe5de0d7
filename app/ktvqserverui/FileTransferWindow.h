// The desktop user's file-transfer window: the connected viewers, "Send
// files..." to all of them or one, the files received with their progress
// and a cancel button each, and the folder they are fetched to. The file
// transfer itself is FtWindowSide's; this class is only its GTK face.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ktvqserverui/FtWindowSide.h"

namespace io {
class MsgIpc;
}

namespace ui {

class FileTransferWindow : private FtWindowSide::Callback {
 public:
  struct Viewer {
    std::string label;
    // What names the viewer to the server (FtWindowSide::sendFiles).
    std::string peerEndpoint;
    std::string localEndpoint;
  };

  // `ipc`: the channel "Ui", on which the window's endpoint is announced.
  // `folder`: where received files go at first; empty for
  // FtWindowSide::defaultFolder.
  FileTransferWindow(io::MsgIpc* ipc, const std::string& folder);
  ~FileTransferWindow() override;
  FileTransferWindow(const FileTransferWindow&) = delete;
  FileTransferWindow& operator=(const FileTransferWindow&) = delete;

  // What the server said in "FileTransferUi": enabled, the endpoint is
  // announced; with a viewer connected too, the window is shown.
  void setEnabled(bool enabled, bool viewersConnected);
  bool enabled() const noexcept { return enabled_; }
  void present();
  void setViewers(const std::vector<Viewer>& viewers);

  FtWindowSide& side() noexcept { return side_; }

 private:
  struct Row {
    GtkWidget* box;
    GtkWidget* bar;
    GtkWidget* status;
    GtkWidget* cancel;
    std::string name;
    uint64_t size;
    // The progress step shown, -1 before the first.
    int shownStep;
  };

  void transferAdded(unsigned id, const std::string& name, uint64_t size) override;
  void transferProgress(unsigned id, uint64_t bytes) override;
  void transferEnded(unsigned id, const std::string& error) override;
  void serverConnectionChanged(bool connected) override;

  void chooseAndSend(bool folders);
  void folderChosen();
  void updateEmpty();

  static void onSend(GtkButton*, void* self);
  static void onSendFolder(GtkButton*, void* self);
  static void onStopSharing(GtkButton*, void* self);
  static void onFolderSet(GtkFileChooserButton*, void* self);
  static void onCancel(GtkButton* button, void* self);
  static int onDelete(GtkWidget*, GdkEvent*, void*);

  io::MsgIpc* ipc_;
  FtWindowSide side_;
  bool enabled_ = false;
  bool viewersConnected_ = false;
  std::vector<Viewer> viewers_;
  std::map<unsigned, Row> rows_;
  GtkWidget* window_;
  GtkWidget* viewerChoice_;
  GtkWidget* list_;
  GtkWidget* empty_;
  GtkWidget* folder_;
  GtkWidget* folderError_;
};

}  // namespace ui
