#include "libs/print/PrintConnMgr.h"

#include "libs/ft/Extension.h"
#include "libs/print/PrintDownloadMgr.h"

namespace print {

PrintConnMgr::PrintConnMgr(ft::Extension* ext) : ext(ext) {
  ext->setConnectionManager(this);
}

PrintConnMgr::~PrintConnMgr() {
  ext->setConnectionManager(nullptr);
}

ft::UploadManager* PrintConnMgr::getUploadManager(ft::Extension* e, rfb::Connection* conn) {
  std::unique_ptr<ft::UploadManager>& up = uploads[conn];
  if (!up) {
    up = std::make_unique<ft::UploadManager>(e);
    // A job is this viewer's alone: its files go once it is released.
    up->setSingleConnection();
  }
  return up.get();
}

ft::DownloadManager* PrintConnMgr::createDownloadManager(ft::Extension* e, rfb::Connection* conn) {
  return new PrintDownloadMgr(e, conn, this);
}

void PrintConnMgr::releaseManagers(ft::UploadManager* up, ft::DownloadManager* down) {
  // The download manager first: it withdraws the connection's printer.
  delete down;
  if (!up) return;
  for (auto it = uploads.begin(); it != uploads.end(); ++it) {
    if (it->second.get() == up) {
      // Its job shares, and with them the job files, go too.
      uploads.erase(it);
      return;
    }
  }
}

}  // namespace print
