/*
 * Turns the shares a viewer advertises into whole sets of temporary files and passes each set to
 * the callback. shareReady() copies the listing into the shares map, startDownloading() picks the
 * lowest sequence number, and queueDownload() requests one file through a PrintStream. The stream
 * reports back through completed(), which leads to the next file or to downloaded(), or through
 * cancelled(), which drops the share. Both ends release the share to the viewer, return the state
 * to kIdle and start the next queued share. A new download may start only in kIdle.
 */
#include "libs/print/PrintDownloadMgr.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/ft/FileMetadata.h"

namespace print {

namespace {

plat::LogSrc mgrLog("PrintDownloadMgr");

}  // namespace

PrintDownloadMgr::PrintDownloadMgr(ft::Extension* ext, rfb::Connection* conn,
                                   PrintDownloadCallback* callback)
    : ft::DownloadManager(ext, conn), callback(callback) {}

// Reports every share that may still have printers. The set keeps the current share from being
// reported twice: with 3 and 4 handed over and 4 current, the callback hears 3 and 4 once each.
PrintDownloadMgr::~PrintDownloadMgr() {
  // Every printer of the viewer goes with it, not only the current share's.
  handedOver.insert(getShareId());
  for (uint32_t seq : handedOver) {
    mgrLog.debug("withdraw seq(%u)", seq);
    // Caught inside the loop so that one failed removal does not skip the remaining shares; an
    // exception leaving a destructor would also end the program.
    try {
      callback->shareWithdrawn(getConnection(), seq);
    } catch (const plat::Exception& e) {
      mgrLog.error("Failed to remove printer: %s", e.str());
    }
  }
  // The stream was given this object as its callback, so the tie is cut before the members it
  // would reach are destroyed.
  if (current) current->clearCallback();
  current = nullptr;
  shares.clear();
}

void PrintDownloadMgr::shareAdvertised(uint32_t seq, uint32_t flags) {
  mgrLog.debug("new share seq(%u) flags(0x%x)", seq, flags);
  // Must come before the base class call, while getShareId() still names the previous share. Only
  // the printers are withdrawn: a previous share that is still queued or downloading stays in the
  // map and is finished later.
  if (getShareId() != 0) shareWithdrawn(getShareId());
  ft::DownloadManager::shareAdvertised(seq, flags);
}

void PrintDownloadMgr::shareReady(uint32_t seq) {
  mgrLog.debug("end share seq(%u)", seq);
  ft::DownloadManager::shareReady(seq);
  try {
    // The share already queued under this number is kept; the exception ends in the handler below
    // and is only logged.
    if (shares.count(seq)) throw plat::ExceptionFmt("Duplicate seq number %u", seq);
    if (getListing().empty()) {
      // Nothing to print: kept, it would block every later share.
      mgrLog.info("Share %u has no files - released", seq);
      releaseToViewer(seq);
      return;
    }
    PrintShare share;
    share.flags = getShareFlags();
    share.entries.reserve(getListing().size());
    // Listing order is kept because an entry's position here becomes the file index in ft::FileId.
    for (const auto& entry : getListing())
      share.entries.emplace_back(entry->name.c_str(), entry->size);
    shares.emplace(seq, std::move(share));
    mgrLog.debug("New Share %u Added - about to start downloading", seq);
    // While another share is downloading, the state is not kIdle and this one just waits in the
    // map; downloaded() or cancelled() starts it later.
    if (state == kIdle && !startDownloading()) throw plat::Exception("startDownloading() failed");
  } catch (const plat::Exception& e) {
    mgrLog.error("endShare: %s", e.str());
  }
}

void PrintDownloadMgr::shareWithdrawn(uint32_t seq) {
  mgrLog.debug("withdraw seq(%u)", seq);
  handedOver.erase(seq);
  callback->shareWithdrawn(getConnection(), seq);
}

// Resets the byte counters for the whole share, not for each file: files of 40000, 50000 and 30000
// bytes give a total of 120000. Returns false when the queue is empty.
bool PrintDownloadMgr::startDownloading() {
  PLAT_ASSERT(kIdle == state);
  mgrLog.debug("startDownloading()");
  if (shares.empty()) {
    mgrLog.debug("startDownloading() - nothing to download");
    return false;
  }
  auto first = shares.begin();
  bytesDone = 0;
  bytesTotal = 0;
  for (const PrintShareFile& f : first->second.entries) bytesTotal += f.size;
  currentSeq = first->first;
  fileIndex = 0;
  return queueDownload();
}

bool PrintDownloadMgr::queueDownload() {
  auto it = shares.find(currentSeq);
  if (it == shares.end() || fileIndex >= it->second.entries.size()) {
    mgrLog.debug("queueDownload() - no file to download");
    return false;
  }
  const PrintShareFile& entry = it->second.entries[fileIndex];
  ft::FileId id{currentSeq, fileIndex};
  // The stream gets this object both as manager and as callback. The pointer is kept only until
  // deleted() or the destructor clears it.
  current = new PrintStream(this, id, this, entry.size);
  mgrLog.debug("queueDownload() - new stream %p", static_cast<void*>(current));
  state = kDownloading;
  addStream(id, current);
  requestFile(id, entry.name.c_str(), 0, entry.size);
  writePendingRequests();
  return true;
}

bool PrintDownloadMgr::downloadNext() {
  mgrLog.debug("downloadNext()");
  auto it = shares.find(currentSeq);
  if (state != kDownloading || it == shares.end()) return false;
  // With three files the index goes from 0 to 1 and 2, each requesting a file; at 3 nothing is
  // left and the share is handed over.
  fileIndex++;
  if (fileIndex < it->second.entries.size()) return queueDownload();
  return downloaded();
}

bool PrintDownloadMgr::downloaded() {
  mgrLog.debug("downloaded() - completed download of share %u", currentSeq);
  // Not yet kIdle, so a share that becomes ready during the callback is queued and does not start
  // a download in the middle of this one's cleanup.
  state = kDownloaded;
  auto it = shares.find(currentSeq);
  if (it != shares.end()) {
    // Recorded before the callback, so that a share whose printers were only partly set up when it
    // threw is still reported by the destructor.
    handedOver.insert(currentSeq);
    try {
      callback->printersDownloaded(getConnection(), currentSeq, it->second);
    } catch (const plat::Exception& e) {
      // One share's printers failing must not stop the next ones.
      mgrLog.error("printersDownloaded: %s", e.str());
    }
    // A refused printer is told to the viewer before its share goes back,
    // so that it does not wait for jobs that cannot come.
    const std::vector<PrintShareFile>& entries = it->second.entries;
    for (uint32_t i = 0; i < entries.size(); i++)
      if (!entries[i].refusal.empty())
        sinkFailed(ft::FileId{currentSeq, i}, entries[i].refusal.c_str());
    writePendingAborts();
  }
  // The share has to leave the map before the next start, which takes the lowest number and would
  // otherwise pick the same share again. The entries reference above is invalid from here on.
  removeFinishedPrintShare();
  state = kIdle;
  // False only means that nothing is queued, so the result is not needed.
  startDownloading();
  return true;
}

// Used for finished and cancelled shares alike. Erasing the map entry also ends the life of its
// temporary files, so nothing may use their paths afterwards.
void PrintDownloadMgr::removeFinishedPrintShare() {
  mgrLog.debug("removeFinishedPrintShare() - removing share %u", currentSeq);
  releaseToViewer(currentSeq);
  shares.erase(currentSeq);
  currentSeq = 0;
  fileIndex = 0;
}

void PrintDownloadMgr::releaseToViewer(uint32_t seq) {
  addPendingRelease(seq);
  writePendingReleases();
}

// Takes the bytes added since the last call, not a running total. The callback's answer is passed
// on to the stream, where false asks it to stop.
bool PrintDownloadMgr::progress(uint64_t bytes) {
  bytesDone += bytes;
  mgrLog.debug("Completed %llu/%llu", static_cast<unsigned long long>(bytesDone),
               static_cast<unsigned long long>(bytesTotal));
  return callback->progress(getConnection(), bytesDone, bytesTotal);
}

void PrintDownloadMgr::completed(PrintStream* stream, const char*) {
  mgrLog.debug("Completed stream %p", static_cast<void*>(stream));
  downloadNext();
}

// One cancelled file drops its whole share: the files already fetched are discarded and
// printersDownloaded() is not called, so the manager never sees a partial set.
void PrintDownloadMgr::cancelled(PrintStream* stream) {
  mgrLog.debug("Cancelled stream %p", static_cast<void*>(stream));
  removeFinishedPrintShare();
  state = kIdle;
  // Shares queued behind the cancelled one still print.
  startDownloading();
}

void PrintDownloadMgr::deleted(PrintStream* stream) {
  mgrLog.debug("Deleted stream %p", static_cast<void*>(stream));
  // completed() may already have queued the next file, and then current points to the new stream;
  // deleting the old one must not clear it.
  if (stream == current) current = nullptr;
}

// Gives null when the share has left the queue or the index is out of range. The path belongs to
// the share's temporary file and must not be kept beyond it.
const char* PrintDownloadMgr::tempFilePath(const ft::FileId& id) {
  auto it = shares.find(id.share);
  if (it == shares.end() || id.file >= it->second.entries.size()) return nullptr;
  return it->second.entries[id.file].tempFile->path();
}

}  // namespace print
