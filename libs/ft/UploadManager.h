// The sending side of file transfer for the connections of one extension:
// offers a numbered share, sends its listing when asked, serves ranged and
// window-limited file requests, withdraws shares and keeps past ones alive
// while a connection still holds them.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/ft/FileId.h"
#include "libs/ft/FileProxy.h"

namespace plat {
class Exception;
}
namespace rdr {
class InStream;
}
namespace rfb {
class Connection;
}

namespace ft {

class Extension;

// Codes given to observers with a failed transfer.
extern const char* const kErrUnspecified;
extern const char* const kErrSystemPrefix;
extern const char* const kErrAccessDenied;
extern const char* const kErrDiskFull;
extern const char* const kErrNotReady;
extern const char* const kErrCancelledJob;
extern const char* const kErrWriteFailed;
extern const char* const kErrDownloadFailed;
// The code of a failure: system errors by errno, anything else Unspecified.
plat::String errorCodeFor(const plat::Exception& e);

class UploadManager {
 public:
  // Every entry is a FileProxy; held as entries so that listings can walk
  // them.
  using Files = std::vector<plat::SharedPtr<FileMetadata>>;

  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void shareAdvertising(rfb::Connection* conn, uint32_t seq, const Files& files) = 0;
    virtual void dataSent(rfb::Connection* conn, uint32_t share, uint64_t bytes) = 0;
    virtual void fileEnded(rfb::Connection* conn, uint32_t share, uint64_t end) = 0;
    virtual void transferFailed(uint32_t share, const char* text, const char* code) = 0;
  };

  enum AdvertState { kToAdvertise = 0, kAdvertised = 1, kListingRequested = 2 };

  explicit UploadManager(Extension* ext);
  virtual ~UploadManager();
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  // seq 0 takes the next number; the result is the current share.
  virtual uint32_t newShare(uint32_t seq, uint32_t flags);
  virtual void shareComplete();
  // True when no holder is left.
  virtual bool releaseShare(rfb::Connection* conn, uint32_t seq);
  virtual void removeConnection(rfb::Connection* conn);
  virtual void withdrawShare(rfb::Connection* conn, uint32_t seq);

  void addFile(std::unique_ptr<FileProxy> file);
  void startAdvertising(rfb::Connection* conn);
  void writeShareMessages(rfb::Connection* conn);
  // True when one was written or waits for room; withdrawals held back for
  // transfers still delivering do not count.
  bool writePendingWithdrawals(rfb::Connection* conn);
  bool pumpConnection(rfb::Connection* conn);
  bool shareDataPending(rfb::Connection* conn);
  bool withdrawalsPending(rfb::Connection* conn);
  bool hasTransferWork(rfb::Connection* conn);

  bool shareRequested(rfb::Connection* conn, uint32_t share, const char* relName, uint32_t depth);
  bool fileRequested(rfb::Connection* conn, const char* relName, const FileId& id, uint64_t window,
                     uint64_t start, uint64_t end, uint8_t flags);
  void updateByteLimit(rfb::Connection* conn, const FileId& id, uint64_t limit);

  bool abortTransfer(rfb::Connection* conn, const FileId& id, bool cancelled, const char* reason);
  // Every transfer of the connection, or only those of `share` when it is
  // not 0.
  void abortAll(rfb::Connection* conn, bool cancelled, uint32_t share = 0);
  bool abortShareTransfer(rfb::Connection* conn, uint32_t share);
  // The sink of a transfer on conn failed: the transfer stops and
  // observers hear why. False when conn has no such transfer.
  bool sinkFailed(rfb::Connection* conn, const FileId& id, const char* text);
  bool hasTransfer(rfb::Connection* conn, const FileId& id);

  void addCallback(Callback* cb);
  void removeCallback(Callback* cb);
  void resumeAdvertising();
  bool isCurrentShareEmpty();
  bool isBusy(rfb::Connection* conn);

  Extension* getExtension() const noexcept { return ext; }
  uint32_t getCurrentShare() const noexcept { return currentSeq; }
  // A manager that serves one connection only has nobody to keep its
  // current share for: once released, that share and its files go too.
  void setSingleConnection() noexcept { singleConnection = true; }
  // The number the next newShare(0) takes.
  uint32_t peekNextSeq() const noexcept { return nextSeq; }
  // Sequence numbers count up and skip 0.
  static uint32_t seqAfter(uint32_t seq) noexcept { return seq == UINT32_MAX ? 1 : seq + 1; }

 protected:
  struct ShareRecord {
    uint32_t flags = 0;
    Files files;
    std::set<rfb::Connection*> holders;
  };
  struct Advert {
    int state = kToAdvertise;
    uint32_t seq = 0;
    plat::String relName{""};
    uint32_t depth = 0;
    uint32_t position = 0;
  };
  struct Transfer {
    plat::String relName;
    std::unique_ptr<rdr::InStream> input;
    FileId id;
    uint64_t position = 0;
    uint64_t limit = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    plat::String error;
    plat::String errorCode;
    bool hasError = false;
    bool errorSent = false;
    bool paused = false;
    int compress = -1;
  };
  using TransferList = std::list<Transfer>;

  bool pumpTransfer(rfb::Connection* conn, TransferList& list, TransferList::iterator t);
  Transfer* findTransfer(rfb::Connection* conn, const FileId& id, TransferList** list = nullptr,
                         TransferList::iterator* where = nullptr);
  void finishTransfer(TransferList& list, TransferList::iterator t, bool cancelled,
                      const char* reason);
  void setError(Transfer& t, const plat::Exception& e);
  void setError(Transfer& t, const char* text, const char* code);
  ShareRecord* currentRecord();
  // A transfer whose data must all go out before its share's withdrawal
  // does: the peer drops the transfers of a share it is told is gone.
  virtual bool deliversBeforeWithdrawal(const Transfer&) const { return false; }

  Extension* ext;
  uint32_t currentSeq = 0;
  bool singleConnection = false;
  uint32_t nextSeq;
  bool complete = true;
  std::map<uint32_t, ShareRecord> shares;
  std::map<rfb::Connection*, Advert> adverts;
  std::map<rfb::Connection*, std::set<uint32_t>> withdrawals;
  std::map<rfb::Connection*, TransferList> transfers;
  std::vector<Callback*> callbacks;
  plat::Mutex lock;
};

}  // namespace ft
