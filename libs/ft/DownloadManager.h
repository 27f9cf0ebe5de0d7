// The receiving side of file transfer on one connection: follows the share
// the peer advertises, collects its listing and publishes it as the
// extension's current share, requests files into registered streams, passes
// their data on under each stream's window, and cancels, aborts and
// releases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "libs/ft/FileId.h"

namespace plat {
class IntParameter;
}
namespace rfb {
class Connection;
}

namespace ft {

class Extension;
class FileMetadata;

class DownloadManager {
 public:
  // Where one downloaded file goes.
  class Stream {
   public:
    // The sink gives up quietly.
    class CancelledException : public plat::Exception {
     public:
      explicit CancelledException(const char* text) : plat::Exception(text) {}
    };

    // The file offset up to which the sink takes data now.
    virtual uint64_t window() = 0;
    // The next bytes, in order. CancelledException or any plat::Exception
    // (the sink failed) ends the download.
    virtual void data(const uint8_t* bytes, uint32_t length) = 0;
    // Called once: empty means complete, else the reason. The manager
    // forgets the stream before the call.
    virtual void end(const char* message) = 0;
    virtual ~Stream() = default;

    plat::Time startTime = 0;
    uint64_t bytesReceived = 0;
    // The last window told to the source.
    uint64_t limitSent = 0;
  };

  enum ShareState { kNoShare = 0, kListingWanted = 1, kListingRequested = 2, kListingComplete = 3 };

  // A listing past either fails its share, and so does one past what all
  // listings of the process may hold together (ft::ListingBudget); no real
  // folder comes near.
  static constexpr size_t kMaxListingEntries = 100000;
  static constexpr size_t kMaxListingBytes = size_t(32) << 20;
  // What an entry costs the listing in bytes: the heap blocks it takes as
  // the C library's allocator hands them out, and its slot in the listing
  // (twice, as the listing grows by doubling).
  static size_t listingCost(const FileMetadata& entry);
  // The bytes of the listing the share proxy made now copies: the part of
  // the budget this manager took for that copy, handed to the proxy.
  size_t handOverCopyBytes() noexcept;

  DownloadManager(Extension* ext, rfb::Connection* conn);
  virtual ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  virtual bool writeShareRequest();
  virtual void addPendingRelease(uint32_t share);
  virtual bool writePendingReleases();
  // Throws "NULL or empty relName".
  virtual void requestFile(const FileId& id, const char* relName, uint64_t start, uint64_t end);
  virtual bool writePendingRequests();
  virtual bool writeByteLimits();
  // Also the FileError that tells a source why its sink failed.
  virtual bool writePendingAborts();
  // Taken only while the listing is asked for and within the caps.
  virtual void addFile(const plat::SharedPtr<FileMetadata>& entry);
  virtual void shareAdvertised(uint32_t share, uint32_t flags);
  virtual void shareReady(uint32_t share);
  virtual void shareWithdrawn(uint32_t share);
  virtual void activate();
  virtual void deactivate();

  // Throws "A stream with that id already exists".
  void addStream(const FileId& id, Stream* stream);
  Stream* findStream(const FileId& id);
  // False when the id has no stream.
  bool finishStream(const FileId& id, const char* message);
  void cancel(const FileId& id);
  void dataReady(const FileId& id, const uint8_t* bytes, uint32_t length);
  bool isBusy();

  Extension* getExtension() const noexcept { return ext; }
  rfb::Connection* getConnection() const noexcept { return conn; }
  uint32_t getShareId() const noexcept { return shareId; }
  uint32_t getShareFlags() const noexcept { return shareFlags; }
  int getShareState() const noexcept { return shareState; }
  // The listing of the current share has been asked for and is not complete.
  bool listingRequested() const noexcept { return shareState == kListingRequested; }
  const std::vector<plat::SharedPtr<FileMetadata>>& getListing() const noexcept { return listing; }
  // An entry of another share came while this listing is wanted: true for
  // the first of the listing only, so that a peer cannot fill the log.
  bool firstStrayEntry() noexcept { return !std::exchange(strayEntrySeen, true); }

  static plat::IntParameter& lowWaterMarkParam();

 protected:
  struct Request {
    plat::String relName;
    uint64_t start = 0;
    uint64_t end = 0;
  };
  // Tells the source that the sink failed, then aborts.
  void sinkFailed(const FileId& id, const char* why);
  void queueAbort(const FileId& id);
  // The current share's listing cannot be taken: the share is dropped as a
  // withdrawn one and released at its source.
  void listingFailed(const char* why);
  void clearListing();

  Extension* ext;
  rfb::Connection* conn;
  std::vector<plat::SharedPtr<FileMetadata>> listing;
  size_t listingBytes = 0;
  // What this manager holds of the process's listing budget: each entry
  // twice, for itself and for the copy that will publish it, until the
  // copy is made.
  size_t budgetBytes = 0;
  bool strayEntrySeen = false;
  uint32_t shareId = 0;
  uint32_t shareFlags = 0;
  int shareState = kNoShare;
  std::set<uint32_t> pendingReleases;
  std::set<FileId> pendingAborts;
  // The FileError to send before the abort of the same id.
  std::map<FileId, plat::String> pendingErrors;
  std::map<FileId, Request> pendingRequests;
  std::map<FileId, Stream*> streams;
  plat::Mutex lock;
};

}  // namespace ft
