// Where an extension's managers come from: the owner decides what a
// connection shares and where its downloads go.
#pragma once

namespace rfb {
class Connection;
}

namespace ft {

class DownloadManager;
class Extension;
class UploadManager;

class ConnectionManager {
 public:
  // Null: no uploads on that connection.
  virtual UploadManager* getUploadManager(Extension* ext, rfb::Connection* conn) = 0;
  // Null: no downloads on that connection.
  virtual DownloadManager* createDownloadManager(Extension* ext, rfb::Connection* conn) = 0;
  // The connection has gone; either may be null.
  virtual void releaseManagers(UploadManager* up, DownloadManager* down) = 0;
  virtual ~ConnectionManager() = default;
};

}  // namespace ft
