// The connection manager of the file-transfer module: one upload manager
// per extension, shared by all its connections, and a download manager per
// connection. A share that one extension's peer completes is republished
// through the upload managers of the other extensions; each relayed file is
// read from its source as the destination takes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "kqcore/base/plat/String.h"
#include "libs/ft/ConnectionManager.h"
#include "libs/ft/Extension.h"

namespace ft {
class ShareProxy;
}

namespace ft::proxy {

class DownloadManager;
class UploadManager;

class ConnectionManager : public ft::ConnectionManager {
 public:
  ConnectionManager();
  ~ConnectionManager() override;

  ft::UploadManager* getUploadManager(Extension* ext, rfb::Connection* conn) override;
  ft::DownloadManager* createDownloadManager(Extension* ext, rfb::Connection* conn) override;
  void releaseManagers(ft::UploadManager* up, ft::DownloadManager* down) override;

  // Publishes `share` to every extension but `source`.
  void advertiseShare(ShareProxy* share, Extension* source);
  // Withdraws every publication of (source, share).
  void withdrawShare(uint32_t share, ft::DownloadManager* source);

  // Shares that come from `source` are advertised only to the connection
  // whose transport has these endpoints; both empty: every connection.
  void setShareTarget(Extension* source, const char* peerEndpoint, const char* localEndpoint);

 private:
  struct Uploads {
    uint32_t refs = 0;
    std::unique_ptr<UploadManager> manager;
  };
  struct Target {
    plat::String peer;
    plat::String local;
  };
  bool admits(Extension* source, Extension* dest, rfb::Connection* conn) const;

  std::map<Extension*, Uploads> uploads;
  std::map<Extension*, Target> targets;
};

// Withdraws the republished copies of each share it is applied to.
class WithdrawShareCallback : public Extension::ShareIteratorCallback {
 public:
  explicit WithdrawShareCallback(ConnectionManager* mgr) : mgr(mgr) {}
  void apply(ShareProxy* share) override;

 private:
  ConnectionManager* mgr;
};

}  // namespace ft::proxy
