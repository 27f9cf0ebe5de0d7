/*
 * Drives one connection's downloads as two linked state machines. A share goes from advertised to
 * requested to complete, gathering entries under per-listing caps and a process-wide budget, and
 * is then published through a ShareProxy. A file needs a registered stream before its request is
 * written; data then flows into that stream until finishStream ends it. Outgoing messages wait in
 * sets and maps that the write methods drain, and an entry whose write fails stays queued for a
 * later pass. The mutex guards the streams and pending requests and is re-entered by nested calls,
 * so it has to stay recursive.
 */
#include "libs/ft/DownloadManager.h"

#include <algorithm>
#include <vector>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ft/Extension.h"
#include "libs/ft/FileMetadata.h"
#include "libs/ft/FtText.h"
#include "libs/ft/ListingBudget.h"
#include "libs/ft/MsgWriter.h"
#include "libs/ft/ShareProxy.h"

namespace ft {

namespace {

plat::LogSrc downLog("DownloadManager");

// Forces the parameter to be constructed during static initialization instead of at the first byte
// limit pass; the comma expression only supplies a value to store.
[[maybe_unused]] const bool downloadParamsRegistered = (DownloadManager::lowWaterMarkParam(), true);

}  // namespace

plat::IntParameter& DownloadManager::lowWaterMarkParam() {
  static plat::IntParameter p("FileTransferLWM",
                              "Number of outstanding bytes before renewing a download, or -1 to "
                              "disable renewal suppression.",
                              -1, true, nullptr, -1, 2147483647);
  return p;
}

DownloadManager::DownloadManager(Extension* ext, rfb::Connection* conn) : ext(ext), conn(conn) {}

DownloadManager::~DownloadManager() {
  // Cleared first, so that whatever the streams do from end() finds no connection to write to.
  conn = nullptr;
  {
    plat::Lock l(lock);
    // Restarts from begin() each time because finishStream erases the entry, which would
    // invalidate a running iterator.
    while (!streams.empty()) {
      FileId id = streams.begin()->first;
      finishStream(id, "Connection closed");
    }
  }
  ext->orphanShares(this);
  ListingBudget::give(budgetBytes);
}

bool DownloadManager::writeShareRequest() {
  if (!conn) return true;
  if (shareState != kListingWanted) return false;
  // The state advances only when the write succeeds; otherwise the listing stays wanted and the
  // next call tries again.
  if (ext->getWriter(conn)->writeReqShare(shareId, "", 0)) shareState = kListingRequested;
  return true;
}

void DownloadManager::addPendingRelease(uint32_t share) {
  pendingReleases.insert(share);
}

bool DownloadManager::writePendingReleases() {
  if (pendingReleases.empty()) return false;
  if (!conn) return true;
  MsgWriter* w = ext->getWriter(conn);
  for (auto it = pendingReleases.begin(); it != pendingReleases.end();) {
    if (!w->writeReleaseShare(*it)) break;
    it = pendingReleases.erase(it);
  }
  return true;
}

void DownloadManager::requestFile(const FileId& id, const char* relName, uint64_t start,
                                  uint64_t end) {
  if (!relName || !*relName) throw plat::Exception("NULL or empty relName");
  plat::Lock l(lock);
  // A second request for the same id overwrites the first while that is still unwritten.
  Request& r = pendingRequests[id];
  r.relName = plat::String(relName);
  r.start = start;
  r.end = end;
}

bool DownloadManager::writePendingRequests() {
  if (!conn) return false;
  plat::Lock l(lock);
  bool written = false;
  MsgWriter* w = ext->getWriter(conn);
  while (!pendingRequests.empty()) {
    auto it = pendingRequests.begin();
    auto s = streams.find(it->first);
    // A request whose stream is not registered is dropped unsent, so addStream has to come before
    // the writing pass.
    if (s != streams.end()) {
      uint64_t window = s->second->window();
      uint8_t flags = ext->wantCompression(conn) ? 1 : 0;
      const Request& r = it->second;
      if (!w->writeReqFile(r.relName.c_str(), it->first, window, r.start, r.end, flags))
        return true;
      downLog.info("Requested %s", r.relName.c_str());
      downLog.debug("id=(%u, %u), start=%llu, end=%llu, window=%llu", it->first.share,
                    it->first.file, (unsigned long long)r.start, (unsigned long long)r.end,
                    (unsigned long long)window);
      // Records the window the request carried, the baseline from which writeByteLimits decides
      // whether a renewal is due.
      s->second->limitSent = window;
      written = true;
    }
    pendingRequests.erase(it);
  }
  return written;
}

bool DownloadManager::writeByteLimits() {
  if (!conn) return false;
  plat::Lock l(lock);
  bool any = false;
  int lwm = lowWaterMarkParam();
  MsgWriter* w = ext->getWriter(conn);
  for (auto& [id, stream] : streams) {
    // The unsent request will carry the current window itself.
    if (pendingRequests.count(id)) continue;
    // Holds back a renewal while the source still has more than lwm bytes of allowance. With lwm
    // 1000 and limitSent 5000, nothing is sent at 3000 bytes received (2000 left), but at 4000
    // (1000 left) the window is renewed. The first comparison keeps the unsigned subtraction from
    // wrapping.
    if (lwm != -1 && stream->limitSent > stream->bytesReceived &&
        stream->limitSent - stream->bytesReceived > uint64_t(lwm))
      continue;
    uint64_t window = stream->window();
    if (window <= stream->limitSent) continue;
    if (!w->writeUpdateByteLimit(id, window)) return true;
    stream->limitSent = window;
    any = true;
  }
  return any;
}

bool DownloadManager::writePendingAborts() {
  if (pendingAborts.empty()) return false;
  if (!conn) return true;
  MsgWriter* w = ext->getWriter(conn);
  for (auto it = pendingAborts.begin(); it != pendingAborts.end();) {
    // The reason goes first, so that the source knows why.
    auto e = pendingErrors.find(*it);
    if (e != pendingErrors.end()) {
      if (!w->writeFileError(*it, e->second.c_str())) break;
      // Erased as soon as it is written, so that if the abort below fails, the next pass sends
      // only the abort and not the error twice.
      pendingErrors.erase(e);
    }
    if (!w->writeAbortFile(*it)) break;
    it = pendingAborts.erase(it);
  }
  return true;
}

void DownloadManager::queueAbort(const FileId& id) {
  pendingAborts.insert(id);
}

void DownloadManager::sinkFailed(const FileId& id, const char* why) {
  pendingErrors[id] = plat::String(why);
  queueAbort(id);
}

namespace {

// A heap block of n bytes as the C library's allocator takes it: a header
// word, 16-byte steps, 32 bytes at least.
size_t heapBytes(size_t n) {
  // With an 8-byte size_t, 24 bytes give 47 rounded down to 32, and 25 give 48.
  return std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t(15));
}

size_t stringBytes(const plat::String& s) {
  return s.isNull() ? 0 : heapBytes(size_t(s.length()) + 1);
}

}  // namespace

size_t DownloadManager::listingCost(const FileMetadata& entry) {
  size_t n = 2 * sizeof(plat::SharedPtr<FileMetadata>) + heapBytes(sizeof(FileMetadata)) +
             stringBytes(entry.name);
  // Capacity and not size, since the block allocated covers the unused slots too.
  if (entry.attributes.capacity())
    n += heapBytes(entry.attributes.capacity() * sizeof(entry.attributes[0]));
  for (const auto& b : entry.attributes) {
    n += heapBytes(sizeof(AttributeBlock)) + stringBytes(b->name);
    if (b->data.length()) n += heapBytes(size_t(b->data.length()));
  }
  return n;
}

void DownloadManager::addFile(const plat::SharedPtr<FileMetadata>& entry) {
  // Entries nobody asked for, among them any sent after the end of the
  // listing, would grow it without end.
  if (!listingRequested()) return;
  size_t cost = listingCost(*entry);
  // Written as a subtraction so the sum cannot overflow; listingBytes never passes the cap, so the
  // difference cannot wrap.
  if (listing.size() >= kMaxListingEntries || cost > kMaxListingBytes - listingBytes) {
    listingFailed(plat::String::format("its listing exceeds %zu entries or %zu bytes",
                                       kMaxListingEntries, kMaxListingBytes)
                      .c_str());
    return;
  }
  // Reserves the publishing copy along with the entry, so a listing that fits can also be
  // published within the budget.
  if (!ListingBudget::take(2 * cost)) {
    listingFailed(plat::String::format("the listings of all connections would exceed %zu bytes",
                                       ListingBudget::kMaxBytes)
                      .c_str());
    return;
  }
  budgetBytes += 2 * cost;
  listing.push_back(entry);
  listingBytes += cost;
}

size_t DownloadManager::handOverCopyBytes() noexcept {
  // The part held beyond the listing itself is the reservation for the copy. With listingBytes 300
  // and budgetBytes 600, the first call hands over 300 and leaves 300; a second finds nothing
  // reserved and adds 300 anew.
  size_t reserved = budgetBytes > listingBytes ? budgetBytes - listingBytes : 0;
  size_t copy = std::min(reserved, listingBytes);
  budgetBytes -= copy;
  // Taken anew when the copy of the same listing was made before.
  if (copy < listingBytes) ListingBudget::add(listingBytes - copy);
  return listingBytes;
}

void DownloadManager::clearListing() {
  // Swapping with an empty vector frees the slots too, which clear() would keep allocated.
  std::vector<plat::SharedPtr<FileMetadata>>().swap(listing);
  ListingBudget::give(budgetBytes);
  budgetBytes = 0;
  listingBytes = 0;
  strayEntrySeen = false;
}

void DownloadManager::listingFailed(const char* why) {
  // Kept in a local because shareWithdrawn may zero shareId, which is compared again below.
  uint32_t share = shareId;
  downLog.error("Share %u dropped: %s", share, why);
  addPendingRelease(share);
  shareWithdrawn(share);
  // Also where a subclass keeps the share in its own way.
  if (shareId == share) {
    clearListing();
    shareId = 0;
    shareState = kNoShare;
  }
  if (conn && ext->hasConnection(conn)) ext->scheduleWriteMsg(conn);
}

void DownloadManager::shareAdvertised(uint32_t share, uint32_t flags) {
  // A repeated advertisement of the followed share must not discard the listing already gathered.
  if (!conn || share == shareId) return;
  clearListing();
  shareId = share;
  shareFlags = flags;
  shareState = share ? kListingWanted : kNoShare;
  ext->scheduleWriteMsg(conn);
}

void DownloadManager::shareReady(uint32_t share) {
  if (share != shareId) throw plat::Exception("Bad sequence number in ready");
  shareState = kListingComplete;
  activate();
}

void DownloadManager::shareWithdrawn(uint32_t share) {
  if (ShareProxy* current = ext->getCurrentShareProxy()) {
    // Worked out before release(), after which the proxy may no longer be used. A proxy published
    // by another manager or for another share stays current.
    bool ours = current->getOwner() == this && current->getShareId() == share;
    current->release();
    if (ours) deactivate();
  }
  if (share == shareId) {
    clearListing();
    shareId = 0;
    shareState = kNoShare;
  }
  const char* why = ftText("ft_downloadsdialog_withdrawn", "Files withdrawn by source");
  plat::Lock l(lock);
  // Ids are collected first because finishStream erases from the map being walked.
  std::vector<FileId> ids;
  for (auto& [id, stream] : streams)
    if (id.share == share) ids.push_back(id);
  for (const FileId& id : ids) finishStream(id, why);
}

void DownloadManager::activate() {
  downLog.debug("activate %u", shareId);
  ext->setCurrentShareProxy(new ShareProxy(this));
}

void DownloadManager::deactivate() {
  ext->setCurrentShareProxy(nullptr);
}

void DownloadManager::addStream(const FileId& id, Stream* stream) {
  plat::Lock l(lock);
  if (streams.count(id)) throw plat::Exception("A stream with that id already exists");
  // The pointer is stored as is and never deleted here; it must stay valid until end() is called.
  streams[id] = stream;
  stream->startTime = plat::getMonoTime();
}

DownloadManager::Stream* DownloadManager::findStream(const FileId& id) {
  plat::Lock l(lock);
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

bool DownloadManager::finishStream(const FileId& id, const char* message) {
  plat::Lock l(lock);
  auto it = streams.find(id);
  // Dropped even when no stream exists, so a finished or cancelled id is not requested later.
  pendingRequests.erase(id);
  if (it == streams.end()) return false;
  Stream* stream = it->second;
  // Removed before end(), so a nested finishStream for this id returns false and end() is not
  // called twice. The lock is still held during the call.
  streams.erase(it);
  stream->end(message ? message : "");
  return true;
}

void DownloadManager::cancel(const FileId& id) {
  // Queued before the stream ends, then written at once if possible; otherwise it waits for the
  // next writePendingAborts.
  queueAbort(id);
  finishStream(id, "Download cancelled");
  writePendingAborts();
}

void DownloadManager::dataReady(const FileId& id, const uint8_t* bytes, uint32_t length) {
  if (!conn) return;
  plat::Lock l(lock);
  auto it = streams.find(id);
  if (it == streams.end()) {
    downLog.debug("Data received for unknown id (%u, %u)", id.share, id.file);
    return;
  }
  Stream* stream = it->second;
  const char* outcome = "complete";
  plat::String failure;
  // A zero length marks the end of the file and skips straight to the completion below.
  if (length > 0) {
    try {
      stream->data(bytes, length);
      // Counted only once the sink has accepted the bytes; the return keeps the stream open for
      // more.
      stream->bytesReceived += length;
      return;
    } catch (Stream::CancelledException& e) {
      downLog.debug("dataReady: %s", e.str());
      queueAbort(id);
    } catch (plat::Exception& e) {
      downLog.error("dataReady: %s", e.str());
      // The source learns why; the sink's end carries the failure.
      failure = plat::String(e.str());
      sinkFailed(id, e.str());
    }
    writePendingAborts();
    stream->bytesReceived += length;
    outcome = failure.isNull() ? "cancelled" : "failed";
  }
  downLog.info("Download %s.", outcome);
  // At least 1, so the rate below never divides by zero; 500000 bytes in 250 ms log as 2000000
  // bytes/second.
  uint64_t ms = std::max<uint64_t>(1, uint64_t(plat::getMonoTime() - stream->startTime) / 10000);
  downLog.debug("%u bytes transferred in %ums. %u bytes/second", unsigned(stream->bytesReceived),
                unsigned(ms), unsigned(stream->bytesReceived * 1000 / ms));
  // On completion failure is still null, which finishStream turns into the empty message that
  // means success.
  finishStream(id, failure.c_str());
}

bool DownloadManager::isBusy() {
  plat::Lock l(lock);
  return !pendingRequests.empty() || !streams.empty();
}

}  // namespace ft
