/*
 * Keeps one record per connection and carries file transfer messages between that connection and
 * its download and upload managers. Incoming bytes go through processMsg to the record's reader,
 * the process methods pass each message to a manager, and many of them end in scheduleWriteMsg,
 * which may run the writing pass in writerReady. That pass stores outputPending, which decides
 * whether the next event may write at once. A call into a manager or an observer can remove the
 * connection, so records are looked up again afterwards instead of being held. Published shares
 * are kept under shareLock, and observers are called under observerLock.
 */
#include "libs/ft/Extension.h"

#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rfb/Connection.h"
#include "libs/ft/ConnectionManager.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/FileMetadata.h"
#include "libs/ft/MsgReader.h"
#include "libs/ft/MsgWriter.h"
#include "libs/ft/ShareProxy.h"
#include "libs/ft/UploadManager.h"

namespace ft {

namespace {

plat::LogSrc extLog("ftExtension");

// Calls the accessor during static initialisation, so the parameter exists before main instead of
// from its first use; the comma operator then yields true.
[[maybe_unused]] const bool extensionParamsRegistered = (Extension::prioritiseParam(), true);

// Lets a share outlive the manager that listed it.
class OrphanCallback : public Extension::ShareIteratorCallback {
 public:
  void apply(ShareProxy* share) override { share->orphan(); }
};

}  // namespace

plat::BoolParameter& Extension::prioritiseParam() {
  static plat::BoolParameter p("PrioritiseFileTransfer",
                               "Prioritise file transfer over other network traffic", false, true);
  return p;
}

Extension::Extension() = default;

// Defined here because a ConnRecord owns a MsgReader and a MsgWriter, which the header only
// declares, and unique_ptr needs the complete types to destroy them. Managers are handed back in
// removeConnection, not here.
Extension::~Extension() = default;

Extension::ConnRecord* Extension::findRecord(rfb::Connection* conn) {
  auto it = connections.find(conn);
  return it == connections.end() ? nullptr : &it->second;
}

// Without a connection manager the result is null and nothing is remembered, so a later call tries
// again once one is installed.
DownloadManager* Extension::downloadFor(rfb::Connection* conn, ConnRecord& rec) {
  if (!rec.download && connMgr) rec.download = connMgr->createDownloadManager(this, conn);
  return rec.download;
}

UploadManager* Extension::uploadFor(rfb::Connection* conn, ConnRecord& rec) {
  if (!rec.upload && connMgr) rec.upload = connMgr->getUploadManager(this, conn);
  return rec.upload;
}

DownloadManager* Extension::getDownloadManager(rfb::Connection* conn) {
  ConnRecord* rec = findRecord(conn);
  return rec ? downloadFor(conn, *rec) : nullptr;
}

UploadManager* Extension::getUploadManager(rfb::Connection* conn) {
  ConnRecord* rec = findRecord(conn);
  return rec ? uploadFor(conn, *rec) : nullptr;
}

DownloadManager* Extension::allowedDownload(rfb::Connection* conn) {
  return isAllowed(conn) ? getDownloadManager(conn) : nullptr;
}

UploadManager* Extension::allowedUpload(rfb::Connection* conn) {
  return isAllowed(conn) ? getUploadManager(conn) : nullptr;
}

// Stricter than the manager getters: an unknown connection fails the assertion instead of giving
// null. The record keeps ownership, so the pointer is good only until the connection is removed or
// added again.
MsgWriter* Extension::getWriter(rfb::Connection* conn) {
  auto cit = connections.find(conn);
  PLAT_ASSERT_THROW(cit != connections.end());
  return cit->second.writer.get();
}

bool Extension::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  ConnRecord* rec = findRecord(conn);
  if (!rec) throw plat::Exception("readMsg: unknown connection");
  return rec->reader->processMsg(is);
}

// Control messages go before bulk data: aborts, releases and requests of the download side first,
// then withdrawals, listings and file contents of the upload side. An unknown connection is
// ignored here, while scheduleWriteMsg throws for one.
void Extension::writerReady(rfb::Connection* conn) {
  ConnRecord* rec = findRecord(conn);
  if (!rec) return;
  bool pending = false;
  // The steps are joined with |= and not ||, so each one runs even when an earlier one has already
  // reported pending output.
  if (DownloadManager* down = downloadFor(conn, *rec)) {
    pending |= down->writePendingAborts();
    pending |= down->writePendingReleases();
    pending |= down->writeShareRequest();
    pending |= down->writePendingRequests();
    pending |= down->writeByteLimits();
  }
  // The managers may have dropped the connection on the way.
  rec = findRecord(conn);
  if (!rec) return;
  if (UploadManager* up = uploadFor(conn, *rec)) {
    // One held back for a transfer is not output: the transfer's own
    // writing brings the pass back for it.
    if (up->withdrawalsPending(conn)) pending |= up->writePendingWithdrawals(conn);
    if (up->shareDataPending(conn)) {
      up->writeShareMessages(conn);
      pending = true;
    }
    if (up->hasTransferWork(conn)) pending |= up->pumpConnection(conn);
  }
  // Looked up once more because the upload steps may have removed the record too, and the old
  // pointer would then dangle.
  rec = findRecord(conn);
  if (rec) rec->outputPending = pending;
}

void Extension::scheduleWriteMsg(rfb::Connection* conn) {
  ConnRecord* rec = findRecord(conn);
  if (!rec) throw plat::Exception("scheduleWriteMsg: unknown connection");
  // The connection calls writerReady itself once its output has drained.
  if (!prioritiseParam() && rec->outputPending) return;
  writerReady(conn);
}

void Extension::setEnabled(rfb::Connection* conn, bool enabled) {
  if (!enabled) removeConnection(conn);
}

// When enabling, the record is added before the observers are called, so they can already use the
// connection. They are called from a copy of the set, which stays valid if the set changes during
// a call.
void Extension::peerExtensionEnabled(rfb::Connection* conn, const char* name, bool enabled) {
  if (!name || plat::String(name) != plat::String(getName())) return;
  if (enabled) addConnection(conn);
  plat::Lock l(observerLock);
  for (EnableObserver* o :
       std::vector<EnableObserver*>(enableObservers.begin(), enableObservers.end()))
    o->extensionEnabled(conn, enabled);
  // When disabling, observers have been told while the record still existed. It is looked up
  // afresh because one of them may have removed it.
  if (!enabled) {
    if (ConnRecord* rec = findRecord(conn)) {
      rec->reader->reset();
      rec->writer->reset();
    }
    removeConnection(conn);
  }
}

// Adding a known connection again replaces its reader and writer but keeps its managers and its
// outputPending flag.
void Extension::addConnection(rfb::Connection* conn) {
  ConnRecord& rec = connections[conn];
  rec.reader = std::make_unique<MsgReader>(conn, this);
  rec.writer = std::make_unique<MsgWriter>(conn, this);
}

void Extension::removeAllConnections() {
  // The keys are collected first, since removeConnection erases from the map that would otherwise
  // be walked.
  std::vector<rfb::Connection*> left;
  for (auto& entry : connections) left.push_back(entry.first);
  for (rfb::Connection* conn : left) removeConnection(conn);
}

// Does nothing for an unknown connection, so repeated removal is harmless. Both manager pointers
// are copied out because the erase destroys the record; either is null if it was never needed.
void Extension::removeConnection(rfb::Connection* conn) {
  auto it = connections.find(conn);
  if (it == connections.end()) return;
  UploadManager* up = it->second.upload;
  DownloadManager* down = it->second.download;
  if (up) {
    up->removeConnection(conn);
    up->abortAll(conn, false);
  }
  // Erased before the managers go, so that nothing writes to it again.
  connections.erase(it);
  if (connMgr) connMgr->releaseManagers(up, down);
}

// Looks only at managers that already exist; asking must not create one, as getDownloadManager
// would.
bool Extension::isBusy(rfb::Connection* conn) {
  ConnRecord* rec = findRecord(conn);
  if (!rec) return false;
  return (rec->download && rec->download->isBusy()) || (rec->upload && rec->upload->isBusy(conn));
}

// Code 0 advertises a share and code 1 withdraws it; other codes are logged and dropped. A
// withdrawal returns before the observers are told and before a writing pass is asked for.
void Extension::processShareCtrl(rfb::Connection* conn, uint32_t share, uint8_t code,
                                 uint32_t flags) {
  DownloadManager* down = allowedDownload(conn);
  if (!down) return;
  if (code == 1) {
    extLog.info("Received withdrawal for share %u", share);
    down->shareWithdrawn(share);
    return;
  }
  if (code != 0) {
    extLog.error("Unexpected share control code: %i", int(code));
    return;
  }
  extLog.info("Received advertisement for share %u", share);
  down->shareAdvertised(share, flags);
  {
    plat::Lock l(observerLock);
    for (ShareObserver* o :
         std::vector<ShareObserver*>(shareObservers.begin(), shareObservers.end()))
      o->shareCtrlReceived(share, flags);
  }
  // An observer may have removed the connection, and scheduleWriteMsg throws for an unknown one.
  if (hasConnection(conn)) scheduleWriteMsg(conn);
}

void Extension::processReqShare(rfb::Connection* conn, uint32_t share, const char* relName,
                                uint32_t depth) {
  UploadManager* up = allowedUpload(conn);
  if (!up) return;
  extLog.info("directory '%s' of share %u requested to depth %u", relName, share, depth);
  up->shareRequested(conn, share, relName, depth);
  scheduleWriteMsg(conn);
}

void Extension::processShareEof(rfb::Connection* conn, uint32_t share) {
  DownloadManager* down = allowedDownload(conn);
  if (!down) return;
  // Only a listing asked for ends: a repeated or a failed one publishes
  // nothing.
  if (!down->listingRequested()) {
    extLog.debug("End of share %u dropped: no listing wanted", share);
    return;
  }
  extLog.info("Received share EOF");
  down->shareReady(share);
}

void Extension::processShareData(rfb::Connection* conn, uint32_t share,
                                 const plat::SharedPtr<FileMetadata>& entry) {
  DownloadManager* down = allowedDownload(conn);
  if (!down) return;
  // Quietly: a peer may send any number of them.
  if (!down->listingRequested()) {
    extLog.debug("Entry of share %u dropped: no listing wanted", share);
    return;
  }
  // Entries of another share would end up in this one's listing; a peer may
  // send any number of them, so only the first of a listing is an error.
  if (share != down->getShareId()) {
    if (down->firstStrayEntry())
      extLog.error(
          "Entry %s of share %u dropped: not the share followed (%u); more such are "
          "dropped quietly",
          entry->name.c_str(), share, down->getShareId());
    else
      extLog.debug("Entry of share %u dropped", share);
    return;
  }
  extLog.debug("  %s %s, size=%i", (entry->flags & FileMetadata::kDirectory) ? "directory" : "file",
               entry->name.c_str(), int(entry->size));
  down->addFile(entry);
}

void Extension::processReqFile(rfb::Connection* conn, const char* relName, const FileId& id,
                               uint64_t window, uint64_t start, uint64_t end, uint8_t flags) {
  UploadManager* up = allowedUpload(conn);
  if (!up) return;
  // Bit 0 of flags asks for compression: flags 1 logs "compressed", flags 0 logs "uncompressed".
  extLog.info("%llu-%llu of %s requested (%scompressed)", (unsigned long long)start,
              (unsigned long long)end, relName, (flags & 1) ? "" : "un");
  up->fileRequested(conn, relName, id, window, start, end, flags);
  scheduleWriteMsg(conn);
}

void Extension::processUpdateByteLimit(rfb::Connection* conn, const FileId& id, uint64_t limit) {
  UploadManager* up = allowedUpload(conn);
  if (!up) return;
  up->updateByteLimit(conn, id, limit);
  scheduleWriteMsg(conn);
}

void Extension::processFileData(rfb::Connection* conn, const FileId& id, const uint8_t* data,
                                int length) {
  DownloadManager* down = allowedDownload(conn);
  if (!down) return;
  down->dataReady(id, data, uint32_t(length));
  // A failed sink may have queued an abort.
  if (hasConnection(conn)) scheduleWriteMsg(conn);
}

// The end of a file travels the same path as its data, as a null pointer with length 0, so
// dataReady has to take that pair as the end.
void Extension::processFileEof(rfb::Connection* conn, const FileId& id) {
  processFileData(conn, id, nullptr, 0);
}

// The same message serves both directions: the receiver of our upload may have failed, or the
// sender of our download. The upload manager is asked first, and only if sinkFailed does not claim
// the id is the download stream finished with the message.
void Extension::processFileError(rfb::Connection* conn, const FileId& id, const char* message) {
  if (!isAllowed(conn)) return;
  extLog.info("Source aborting (%u,%u): %s", id.share, id.file, message);
  // The sink of one of our uploads failed.
  ConnRecord* rec = findRecord(conn);
  if (!rec) return;
  if (UploadManager* up = uploadFor(conn, *rec); up && up->sinkFailed(conn, id, message)) {
    scheduleWriteMsg(conn);
    return;
  }
  if (DownloadManager* down = getDownloadManager(conn)) down->finishStream(id, message);
}

void Extension::processAbortFile(rfb::Connection* conn, const FileId& id) {
  UploadManager* up = allowedUpload(conn);
  if (!up) return;
  extLog.info("Sink aborting (%u,%u)", id.share, id.file);
  up->abortTransfer(conn, id, false, nullptr);
  scheduleWriteMsg(conn);
}

// Unlike the other requests to the upload side, a release asks for no writing pass.
void Extension::processReleaseShare(rfb::Connection* conn, uint32_t share) {
  UploadManager* up = allowedUpload(conn);
  if (!up) return;
  extLog.debug("Remote releasing %u", share);
  up->releaseShare(conn, share);
}

ShareProxy* Extension::getCurrentShareProxy() {
  // The reference is added under the lock, so setCurrentShareProxy cannot swap the share out and
  // release it between the read and the addRef.
  plat::Lock l(shareLock);
  if (currentShare) currentShare->addRef();
  return currentShare;
}

// Takes over the caller's reference: none is added here, and the one held on the previous share is
// released. That release comes last, so observers told that the old share is gone still receive a
// live object. The old share stays in the shares set until removeShareProxy.
void Extension::setCurrentShareProxy(ShareProxy* share) {
  ShareProxy* old;
  {
    plat::Lock l(shareLock);
    old = currentShare;
    currentShare = share;
    if (share) shares.insert(share);
  }
  {
    plat::Lock l(observerLock);
    std::vector<ShareObserver*> list(shareObservers.begin(), shareObservers.end());
    for (ShareObserver* o : list) {
      if (old) o->shareProxyGone(old);
      if (share) o->shareProxyAvailable(share);
    }
  }
  if (old) old->release();
}

void Extension::removeShareProxy(ShareProxy* share) {
  plat::Lock l(shareLock);
  // Cleared without a release, because the object is already being destroyed.
  if (currentShare == share) currentShare = nullptr;
  shares.erase(share);
}

// Walks a copy and checks each share against the set again just before use, since the callback for
// one share may lead to the destruction of another.
void Extension::forEachShare(DownloadManager* owner, ShareIteratorCallback& cb) {
  std::vector<ShareProxy*> copy;
  {
    plat::Lock l(shareLock);
    copy.assign(shares.begin(), shares.end());
  }
  for (ShareProxy* s : copy) {
    bool live;
    {
      plat::Lock l(shareLock);
      live = shares.count(s) != 0;
    }
    if (live && s->getOwner() == owner) cb.apply(s);
  }
}

void Extension::orphanShares(DownloadManager* owner) {
  plat::Lock l(shareLock);
  // Asked before the shares are orphaned, so the answer cannot depend on what orphan() does to the
  // owner.
  bool current = currentShare && currentShare->getOwner() == owner;
  OrphanCallback orphan;
  forEachShare(owner, orphan);
  if (current) setCurrentShareProxy(nullptr);
}

// Several connections can hold the same upload manager. They are collected first and checked again
// one by one, because an action may remove its own connection or another.
void Extension::forEachConnectionOf(UploadManager* up, const ConnAction& action) {
  std::vector<rfb::Connection*> conns;
  for (auto& [conn, rec] : connections)
    if (rec.upload == up) conns.push_back(conn);
  for (rfb::Connection* conn : conns)
    if (hasConnection(conn)) action(conn);
}

// Only a plat::Exception is caught. When handleError returns true, the rethrow also ends the walk,
// and the remaining connections are not visited.
void Extension::forEachConnectionOfReporting(UploadManager* up, const ConnAction& action) {
  forEachConnectionOf(up, [&](rfb::Connection* conn) {
    try {
      action(conn);
    } catch (plat::Exception& e) {
      if (conn->handleError(e)) throw;
    }
  });
}

// The set holds plain pointers and does not own them; adding an observer twice has the effect of
// adding it once.
void Extension::addShareObserver(ShareObserver* o) {
  plat::Lock l(observerLock);
  shareObservers.insert(o);
}

// Callbacks run with this lock held, so a removal from another thread waits until the current
// round is over.
void Extension::removeShareObserver(ShareObserver* o) {
  plat::Lock l(observerLock);
  shareObservers.erase(o);
}

void Extension::addEnableObserver(EnableObserver* o) {
  plat::Lock l(observerLock);
  enableObservers.insert(o);
}

void Extension::removeEnableObserver(EnableObserver* o) {
  plat::Lock l(observerLock);
  enableObservers.erase(o);
}

}  // namespace ft
