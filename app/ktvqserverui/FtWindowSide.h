// The file-transfer window's end of its connection to the server: takes the
// admitted connection from FtWindowEndpoint and speaks the file-transfer
// messages on it in V4 frames (ft::ProxyConn) with an extension of its own.
// A share completed by a viewer is fetched whole into the chosen folder,
// written relative to that folder's descriptor and never through a link; the
// files the user picks are published as one share, to every viewer or one.
//
// Main loop only. Logs on "FtWindowSide".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/ktvqserverui/FtWindowEndpoint.h"

namespace io {
class MsgIpc;
}

namespace ui {

class FtWindowSide : private FtWindowEndpoint::Callback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // A received file (id unique in this process) has started.
    virtual void transferAdded(unsigned id, const std::string& name, uint64_t size) = 0;
    // Bytes of it on disk so far.
    virtual void transferProgress(unsigned id, uint64_t bytes) = 0;
    // Over: `error` empty when complete, else why it failed.
    virtual void transferEnded(unsigned id, const std::string& error) = 0;
    virtual void serverConnectionChanged(bool connected) = 0;
  };

  // Listens at once (FtWindowEndpoint). `callback` may be null.
  explicit FtWindowSide(Callback* callback);
  ~FtWindowSide() override;
  FtWindowSide(const FtWindowSide&) = delete;
  FtWindowSide& operator=(const FtWindowSide&) = delete;

  // Where received files go: the folder is made when missing and opened,
  // and partial files an ended window left there are removed; throws
  // plat::Exception when it cannot be.
  void setFolder(const std::string& path);
  const std::string& folder() const noexcept;
  // Tells the server on `ipc` where to connect (a new 8-byte value).
  void announce(io::MsgIpc& ipc);
  bool connected() const noexcept;
  // Publishes the files and folders (whole trees) as one share to the
  // viewer with these endpoints (its score::ConnInfo's), or to every viewer
  // when both are empty; the choice goes to the server in "ftShareTarget"
  // on the channel last announced on. Throws plat::Exception when not
  // connected or a path cannot be shared.
  void sendFiles(const std::vector<std::string>& paths, const std::string& peerEndpoint = {},
                 const std::string& localEndpoint = {});
  // Withdraws the share sent last: the server withdraws it from the viewers,
  // whose unfinished files of it fail, and nothing more of it is read here.
  void stopSharing();
  // Cancels a received file.
  void cancel(unsigned id);

  FtWindowEndpoint& endpoint() noexcept { return endpoint_; }

  // The window's own default folder: ~/Downloads when it exists or can be
  // made, else the home folder.
  static std::string defaultFolder();

 private:
  class Impl;

  void ftConnectionAdmitted(io::Io* io) override;

  FtWindowEndpoint endpoint_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
