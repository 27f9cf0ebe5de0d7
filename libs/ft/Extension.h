// The RFB extension that carries file transfer on a set of connections:
// one record per connection (reader, writer, managers), dispatch of every
// incoming message to the right manager, one writing pass per connection,
// and the shares the extension publishes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "kqcore/base/plat/Mutex.h"
#include "kqcore/libs/rfb/Extension.h"
#include "libs/ft/FileId.h"
#include "libs/ft/MsgReaderCallback.h"
#include "libs/ft/MsgWriterCallback.h"

namespace plat {
class BoolParameter;
class Exception;
}  // namespace plat

namespace ft {

class ConnectionManager;
class DownloadManager;
class MsgReader;
class MsgWriter;
class ShareProxy;
class UploadManager;

// An rfb::SExtension so that the server can carry it; the window side uses
// the same base.
class Extension : public rfb::SExtension, public MsgReaderCallback, public MsgWriterCallback {
 public:
  class ShareIteratorCallback {
   public:
    virtual ~ShareIteratorCallback() = default;
    virtual void apply(ShareProxy* share) = 0;
  };

  class ShareObserver {
   public:
    virtual ~ShareObserver() = default;
    virtual void shareCtrlReceived(uint32_t share, uint32_t flags) = 0;
    virtual void shareProxyAvailable(ShareProxy* share) = 0;
    virtual void shareProxyGone(ShareProxy* share) = 0;
  };

  class EnableObserver {
   public:
    virtual ~EnableObserver() = default;
    virtual void extensionEnabled(rfb::Connection* conn, bool enabled) = 0;
  };

  using ConnAction = std::function<void(rfb::Connection*)>;

  Extension();
  ~Extension() override;
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  const char* getName() override = 0;
  bool processMsg(rdr::InStream& is, rfb::Connection* conn) override;
  void writerReady(rfb::Connection* conn) override;
  void syncReceived(rfb::Connection*, uint32_t) override {}
  void setEnabled(rfb::Connection* conn, bool enabled) override;
  void peerExtensionEnabled(rfb::Connection* conn, const char* name, bool enabled) override;

  virtual void addConnection(rfb::Connection* conn);
  virtual void removeConnection(rfb::Connection* conn);
  // Every connection, also those whose removal the server never reported.
  void removeAllConnections();
  bool isAllowed(rfb::Connection* conn) override = 0;
  // Whether outgoing file requests ask for compression.
  virtual bool wantCompression(rfb::Connection* conn) = 0;

  void processShareCtrl(rfb::Connection* conn, uint32_t share, uint8_t code,
                        uint32_t flags) override;
  void processReqShare(rfb::Connection* conn, uint32_t share, const char* relName,
                       uint32_t depth) override;
  void processShareEof(rfb::Connection* conn, uint32_t share) override;
  void processShareData(rfb::Connection* conn, uint32_t share,
                        const plat::SharedPtr<FileMetadata>& entry) override;
  void processReqFile(rfb::Connection* conn, const char* relName, const FileId& id, uint64_t window,
                      uint64_t start, uint64_t end, uint8_t flags) override;
  void processUpdateByteLimit(rfb::Connection* conn, const FileId& id, uint64_t limit) override;
  void processFileData(rfb::Connection* conn, const FileId& id, const uint8_t* data,
                       int length) override;
  void processFileEof(rfb::Connection* conn, const FileId& id) override;
  void processFileError(rfb::Connection* conn, const FileId& id, const char* message) override;
  void processAbortFile(rfb::Connection* conn, const FileId& id) override;
  void processReleaseShare(rfb::Connection* conn, uint32_t share) override;

  // Installs or clears (null) where managers come from.
  void setConnectionManager(ConnectionManager* mgr) { connMgr = mgr; }
  ConnectionManager* getConnectionManager() const noexcept { return connMgr; }
  bool hasConnection(rfb::Connection* conn) const { return connections.count(conn) != 0; }

  // Obtained on first use; null without a record or a connection manager.
  DownloadManager* getDownloadManager(rfb::Connection* conn);
  UploadManager* getUploadManager(rfb::Connection* conn);
  MsgWriter* getWriter(rfb::Connection* conn);
  // Asks for a writing pass on the connection.
  void scheduleWriteMsg(rfb::Connection* conn);

  // With a new reference for the caller, or null.
  ShareProxy* getCurrentShareProxy();
  void setCurrentShareProxy(ShareProxy* share);
  // A share proxy that is being destroyed.
  void removeShareProxy(ShareProxy* share);
  // The manager is going: its shares stay usable without their source.
  void orphanShares(DownloadManager* owner);
  // Applies the callback to every share whose source is `owner`.
  void forEachShare(DownloadManager* owner, ShareIteratorCallback& cb);

  // Runs the action for every connection whose record holds `up`.
  void forEachConnectionOf(UploadManager* up, const ConnAction& action);
  // The same, but a failure on one connection goes to that connection's
  // handleError and is rethrown only when that asks for it.
  void forEachConnectionOfReporting(UploadManager* up, const ConnAction& action);

  void addShareObserver(ShareObserver* o);
  void removeShareObserver(ShareObserver* o);
  void addEnableObserver(EnableObserver* o);
  void removeEnableObserver(EnableObserver* o);

  bool isBusy(rfb::Connection* conn);

  static plat::BoolParameter& prioritiseParam();

 protected:
  struct ConnRecord {
    DownloadManager* download = nullptr;
    UploadManager* upload = nullptr;
    std::unique_ptr<MsgReader> reader;
    std::unique_ptr<MsgWriter> writer;
    bool outputPending = false;
  };
  ConnRecord* findRecord(rfb::Connection* conn);
  DownloadManager* downloadFor(rfb::Connection* conn, ConnRecord& rec);
  UploadManager* uploadFor(rfb::Connection* conn, ConnRecord& rec);
  // The manager a message needs, null when the connection may not share.
  DownloadManager* allowedDownload(rfb::Connection* conn);
  UploadManager* allowedUpload(rfb::Connection* conn);

  ConnectionManager* connMgr = nullptr;
  std::map<rfb::Connection*, ConnRecord> connections;
  ShareProxy* currentShare = nullptr;
  std::set<ShareProxy*> shares;
  std::set<ShareObserver*> shareObservers;
  std::set<EnableObserver*> enableObservers;
  plat::Mutex observerLock;
  plat::Mutex shareLock;
};

}  // namespace ft
