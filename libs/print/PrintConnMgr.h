// Gives every printing connection its print downloads and its own upload
// manager, so that the jobs of one connection never disturb another's.
#pragma once

#include <map>
#include <memory>

#include "libs/ft/ConnectionManager.h"
#include "libs/ft/UploadManager.h"
#include "libs/print/PrintDownloadCallback.h"

namespace print {

class PrintConnMgr : public ft::ConnectionManager, public PrintDownloadCallback {
 public:
  // Installs itself as the extension's connection manager until destroyed.
  explicit PrintConnMgr(ft::Extension* ext);
  ~PrintConnMgr() override;
  PrintConnMgr(const PrintConnMgr&) = delete;
  PrintConnMgr& operator=(const PrintConnMgr&) = delete;

  ft::UploadManager* getUploadManager(ft::Extension* ext, rfb::Connection* conn) override;
  ft::DownloadManager* createDownloadManager(ft::Extension* ext, rfb::Connection* conn) override;
  void releaseManagers(ft::UploadManager* up, ft::DownloadManager* down) override;

  void shareWithdrawn(rfb::Connection*, uint32_t) override {}

  ft::Extension* getExtension() const noexcept { return ext; }

 private:
  ft::Extension* ext;
  // One per connection: a job share made for one viewer must not replace
  // the share another viewer is still fetching.
  std::map<rfb::Connection*, std::unique_ptr<ft::UploadManager>> uploads;
};

}  // namespace print
