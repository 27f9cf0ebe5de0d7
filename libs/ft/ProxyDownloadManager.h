// The receiving side of a relayed connection: a share that one side
// completes is republished to the other side, and withdrawn there when its
// source withdraws it.
#pragma once

#include "libs/ft/DownloadManager.h"

namespace ft::proxy {

class ConnectionManager;

class DownloadManager : public ft::DownloadManager {
 public:
  DownloadManager(Extension* ext, rfb::Connection* conn, ConnectionManager* mgr);
  ~DownloadManager() override;

  void shareReady(uint32_t share) override;
  void shareWithdrawn(uint32_t share) override;

  // The relay's destination failed: the source hears why (FileError, then
  // AbortFile) and the stream ends with that text.
  void failStream(const FileId& id, const char* why);

 private:
  ConnectionManager* connMgr;
};

}  // namespace ft::proxy
