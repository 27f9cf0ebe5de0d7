/*
 * Keeps the sending side of file transfer: shares with their files and holders, an advert for each
 * connection offered the current share, and queues of transfers and withdrawals. An advert is
 * announced first and listed once the peer asks; files are opened only for holders of their share.
 * Requests and cancellations merely queue work, which pumpConnection writes out, and whatever the
 * writer does not take stays queued for another call. A share's record goes with its last holder,
 * except that the current one can stay for connections still to come.
 */
#include "libs/ft/UploadManager.h"

#include <errno.h>

#include <algorithm>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "libs/ft/Extension.h"
#include "libs/ft/MsgWriter.h"
#include "libs/ft/PartialShareEnum.h"

namespace ft {

const char* const kErrUnspecified = "Unspecified";
const char* const kErrSystemPrefix = "SystemPrefix";
const char* const kErrAccessDenied = "AccessDenied";
const char* const kErrDiskFull = "DiskFull";
const char* const kErrNotReady = "NotReady";
const char* const kErrCancelledJob = "CancelledJob";
const char* const kErrWriteFailed = "WriteFailed";
const char* const kErrDownloadFailed = "DownloadFailed";

namespace {

plat::LogSrc upLog("UploadManager");

// The first number of a manager: not the same for every run.
uint32_t firstSeq() {
  // Seeded with the time. Zero is drawn again, because newShare reads 0 as a request for the next
  // number.
  rdr::PseudoRandomStream random(uint64_t(plat::getTime()), false);
  uint32_t seq = 0;
  while (!seq) seq = random.readU32();
  return seq;
}

}  // namespace

// Only a system exception has an errno to translate. One without a name of its own keeps its
// number: errno 2 becomes "SystemPrefix2".
plat::String errorCodeFor(const plat::Exception& e) {
  auto* sys = dynamic_cast<const plat::SystemException*>(&e);
  if (!sys) return plat::String(kErrUnspecified);
  switch (sys->getErrno()) {
    case EAGAIN:
      return plat::String(kErrNotReady);
    case ENOSPC:
      return plat::String(kErrDiskFull);
    case EACCES:
      return plat::String(kErrAccessDenied);
    default:
      return plat::String::format("%s%d", kErrSystemPrefix, sys->getErrno());
  }
}

UploadManager::UploadManager(Extension* ext) : ext(ext), nextSeq(firstSeq()) {}

UploadManager::~UploadManager() = default;

// Null when the current number has no record, as after its last holder was withdrawn; callers must
// check.
UploadManager::ShareRecord* UploadManager::currentRecord() {
  auto it = shares.find(currentSeq);
  return it == shares.end() ? nullptr : &it->second;
}

// With `seq` 0 the manager uses its own next number; a number given by the caller is taken as it
// is and does not move nextSeq.
uint32_t UploadManager::newShare(uint32_t seq, uint32_t flags) {
  if (!seq) {
    seq = nextSeq;
    nextSeq = seqAfter(nextSeq);
  }
  plat::Lock l(lock);
  // Shares nobody holds go now, including a previous current one that releaseShare had kept. Those
  // still held stay, since fileRequested finds files by share number and not only in the current
  // share.
  for (auto it = shares.begin(); it != shares.end();)
    it = it->second.holders.empty() ? shares.erase(it) : std::next(it);
  ShareRecord& rec = shares[seq];
  rec.flags = flags;
  rec.files.clear();
  rec.holders.clear();
  // Adverts refer to the share just replaced, so each connection needs startAdvertising again.
  adverts.clear();
  complete = false;
  currentSeq = seq;
  return seq;
}

// Until this is set, writeShareMessages holds back the end of a listing. Nothing is sent here;
// resumeAdvertising does that.
void UploadManager::shareComplete() {
  complete = true;
}

// Takes ownership. Files go to the end, so the positions of listings under way stay right, and
// each is a FileProxy, which fileRequested relies on when it casts the entry back.
void UploadManager::addFile(std::unique_ptr<FileProxy> file) {
  plat::Lock l(lock);
  shares[currentSeq].files.push_back(plat::SharedPtr<FileMetadata>(file.release()));
}

bool UploadManager::isCurrentShareEmpty() {
  plat::Lock l(lock);
  ShareRecord* rec = currentRecord();
  return !rec || rec->files.empty();
}

void UploadManager::startAdvertising(rfb::Connection* conn) {
  {
    plat::Lock l(lock);
    Advert& a = adverts[conn];
    // A fresh advert drops the progress of an earlier offer to this connection.
    a = Advert();
    a.seq = currentSeq;
  }
  ShareRecord* rec = currentRecord();
  static const Files kNone;
  // Loops over a copy, so a callback that adds or removes callbacks does not upset the iteration.
  for (Callback* cb : std::vector<Callback*>(callbacks))
    cb->shareAdvertising(conn, currentSeq, rec ? rec->files : kNone);
  writeShareMessages(conn);
}

// True for an offer not yet written and for a listing not yet ended. The end of a listing puts the
// state back to kAdvertised, from where the peer may ask again.
bool UploadManager::shareDataPending(rfb::Connection* conn) {
  plat::Lock l(lock);
  auto it = adverts.find(conn);
  return it != adverts.end() && it->second.state != kAdvertised;
}

void UploadManager::writeShareMessages(rfb::Connection* conn) {
  plat::Lock l(lock);
  auto it = adverts.find(conn);
  if (it == adverts.end()) {
    upLog.error("Share uploaded or not pending");
    return;
  }
  Advert& a = it->second;
  auto s = shares.find(a.seq);
  if (s == shares.end()) {
    // Withdrawn meanwhile: nothing left to offer.
    upLog.error("Share uploaded or not pending");
    adverts.erase(it);
    return;
  }
  MsgWriter* w = ext->getWriter(conn);
  ShareRecord& rec = s->second;
  switch (a.state) {
    case kToAdvertise: {
      // On 0 the state stays, so a later call tries the offer again. Any other result counts as
      // advertised, but only one above 1 makes the connection a holder that fileRequested will
      // serve.
      int r = w->writeShareCtrl(a.seq, false, rec.flags);
      if (r) a.state = kAdvertised;
      // 1: refused; a connection that may not share never holds one.
      if (r > 1) rec.holders.insert(conn);
      return;
    }
    case kAdvertised:
      upLog.error("File list not yet requested");
      return;
    default:
      break;
  }
  upLog.debug("Upload %lu share entries (%smore pending)",
              (unsigned long)(rec.files.size() - std::min<size_t>(a.position, rec.files.size())),
              complete ? "no " : "");
  // The position is saved after each message written, so when the writer takes no more, the next
  // call goes on there: if the first message covers entries 0 to 3, it continues at 4.
  while (a.position < rec.files.size()) {
    PartialShareEnum entries(rec.files, a.position, a.relName.c_str(), a.depth);
    // Nothing left that matches the requested name and depth: jumping to the end lets the listing
    // finish.
    if (!entries.current()) {
      a.position = uint32_t(rec.files.size());
      break;
    }
    if (!w->writeShareData(a.seq, entries)) return;
    a.position = uint32_t(entries.position());
  }
  // A listing that has caught up with a share still growing stays open, and resumeAdvertising
  // continues it when more files are there.
  if (complete && a.position >= rec.files.size() && w->writeShareDataEOF(a.seq))
    a.state = kAdvertised;
}

// Connections are collected first and written to after the loop, because writeShareMessages can
// erase adverts.
void UploadManager::resumeAdvertising() {
  std::vector<rfb::Connection*> conns;
  {
    plat::Lock l(lock);
    for (auto& [conn, a] : adverts)
      if (a.state != kAdvertised) conns.push_back(conn);
  }
  for (rfb::Connection* conn : conns) writeShareMessages(conn);
}

// Only records the request; writeShareMessages sends the listing. A second request during a
// listing is refused, so it cannot reset the position halfway.
bool UploadManager::shareRequested(rfb::Connection* conn, uint32_t share, const char* relName,
                                   uint32_t depth) {
  plat::Lock l(lock);
  if (share != currentSeq) {
    upLog.info("Request for share %i refused", int(share));
    return false;
  }
  auto it = adverts.find(conn);
  if (it == adverts.end()) {
    upLog.error("Request from unknown connection");
    return false;
  }
  Advert& a = it->second;
  if (a.state != kAdvertised) {
    upLog.error("Share request in unexpected state %i", a.state);
    return false;
  }
  a.state = kListingRequested;
  a.relName = plat::String(relName ? relName : "");
  a.depth = depth;
  a.position = 0;
  return true;
}

void UploadManager::setError(Transfer& t, const char* text, const char* code) {
  t.hasError = true;
  t.error = plat::String(text ? text : "");
  t.errorCode = plat::String(code);
}

void UploadManager::setError(Transfer& t, const plat::Exception& e) {
  setError(t, e.str(), errorCodeFor(e).c_str());
}

// A refused request is queued too: its error and end of file then go out through pumpTransfer like
// any other message. The result only tells the caller whether the file was opened.
bool UploadManager::fileRequested(rfb::Connection* conn, const char* relName, const FileId& id,
                                  uint64_t window, uint64_t start, uint64_t end, uint8_t flags) {
  plat::Lock l(lock);
  Transfer t;
  t.relName = plat::String(relName);
  t.id = id;
  FileProxy* file = nullptr;
  auto s = shares.find(id.share);
  // Only a connection that holds the share may read from it.
  if (s != shares.end() && s->second.holders.count(conn)) {
    for (const auto& e : s->second.files)
      if (e->name == plat::String(relName)) {
        file = static_cast<FileProxy*>(e.get());
        break;
      }
  }
  if (!file) {
    setError(t, plat::String::format("File not shared: %s", relName).c_str(), kErrUnspecified);
  } else {
    upLog.debug("Request received for file %s", relName);
    try {
      t.input = file->openAt(int64_t(start), conn, this);
    } catch (plat::SystemException& e) {
      upLog.error("%s", e.str());
      setError(t, e);
    } catch (plat::Exception& e) {
      upLog.error("%s", e.str());
      setError(t, e.str(), nullptr);
    }
  }
  if (t.input) {
    t.position = start;
    t.start = start;
    // A range that ends before it starts is empty, not endless.
    t.end = std::max(start, end);
    // `window` is a position in the file, not a count: start 4000, window 6000 and end 9000 allow
    // 2000 bytes before updateByteLimit has to raise the limit.
    t.limit = std::min(window, t.end);
    // -1 leaves the choice to pumpTransfer, which looks at the data first; 0 sends the file
    // uncompressed.
    t.compress = (flags & 1) ? -1 : 0;
  } else {
    t.compress = -1;
  }
  bool ok = !t.hasError;
  transfers[conn].push_back(std::move(t));
  return ok;
}

// Fills `list` and `where` only on a hit; callers that go on to erase the transfer need both.
UploadManager::Transfer* UploadManager::findTransfer(rfb::Connection* conn, const FileId& id,
                                                     TransferList** list,
                                                     TransferList::iterator* where) {
  auto c = transfers.find(conn);
  if (c == transfers.end()) return nullptr;
  for (auto it = c->second.begin(); it != c->second.end(); ++it)
    if (it->id == id) {
      if (list) *list = &c->second;
      if (where) *where = it;
      return &*it;
    }
  return nullptr;
}

bool UploadManager::hasTransfer(rfb::Connection* conn, const FileId& id) {
  return findTransfer(conn, id) != nullptr;
}

// The limit is a position and is capped at the end: with end 5000, a limit of 8000 becomes 5000.
// One below the current position just stops sending until it is raised.
void UploadManager::updateByteLimit(rfb::Connection* conn, const FileId& id, uint64_t limit) {
  Transfer* t = findTransfer(conn, id);
  if (!t) {
    upLog.debug("Renewal request for non-existent upload");
    return;
  }
  if (limit < t->position) upLog.error("upTo decreased but already sent too much");
  t->limit = std::min(t->end, limit);
}

bool UploadManager::hasTransferWork(rfb::Connection* conn) {
  auto c = transfers.find(conn);
  if (c == transfers.end()) return false;
  // A transfer without input still has an error or end of file to send, and so does one standing
  // at its end. At position 1000 with limit 1000 and end 5000 it is paused, and no work until the
  // limit rises.
  for (Transfer& t : c->second) {
    if (!t.input) return true;
    if (!t.paused && t.position == t.limit && t.position != t.end) {
      t.paused = true;
      upLog.verbose("upload paused");
    } else if (t.paused && t.limit > t.position) {
      t.paused = false;
      upLog.verbose("upload resuming (%i)", int(t.limit - t.position));
    }
    if (t.position == t.end || t.position < t.limit) return true;
  }
  return false;
}

bool UploadManager::pumpConnection(rfb::Connection* conn) {
  auto c = transfers.find(conn);
  if (c == transfers.end()) return false;
  TransferList& list = c->second;
  // Ids are copied because pumpTransfer erases and reorders list entries; each one is looked up
  // again before use. The first transfer that makes progress ends the call.
  std::vector<FileId> order;
  for (Transfer& t : list)
    if (!t.input || t.limit > t.position || t.position == t.end) order.push_back(t.id);
  for (const FileId& id : order) {
    TransferList* l = nullptr;
    TransferList::iterator where;
    if (!findTransfer(conn, id, &l, &where)) continue;
    if (pumpTransfer(conn, *l, where)) return true;
  }
  return false;
}

bool UploadManager::pumpTransfer(rfb::Connection* conn, TransferList& list,
                                 TransferList::iterator it) {
  Transfer& t = *it;
  MsgWriter* w = ext->getWriter(conn);
  bool sent = false;
  // At most 65535, since the writer takes a 16-bit length: position 1000 and limit 100000 give
  // 65535. A position past the limit gives 0 instead of wrapping round.
  uint64_t room = t.limit > t.position ? std::min<uint64_t>(t.limit - t.position, 65535) : 0;
  if (room && t.input) {
    try {
      // Decided once per transfer from a sample of up to 1024 bytes. If no data is at hand yet,
      // the file goes uncompressed.
      if (t.compress == -1) {
        int n = 0;
        if (t.input->nUnread() > 0 || t.input->check(false, 1))
          n = std::min({t.input->nUnread(), int(room), 1024});
        t.compress = n > 0 && isCompressible(t.input->getPtr(), n) ? 1 : 0;
      }
      int n = w->writeFileData(t.id, *t.input, uint16_t(room), t.compress == 1);
      if (n > 0) {
        t.position += uint64_t(n);
        sent = true;
        for (Callback* cb : std::vector<Callback*>(callbacks))
          cb->dataSent(conn, t.id.share, uint64_t(n));
      } else if (t.input->nUnread() == 0 && t.input->atEnd()) {
        // An input that knows its end says so instead of throwing.
        throw rdr::EndOfStream();
      }
    } catch (rdr::EndOfStream&) {
      // The file is shorter than asked for: it ends where it ends.
      t.limit = t.end = t.position;
      for (Callback* cb : std::vector<Callback*>(callbacks)) cb->fileEnded(conn, t.id.share, t.end);
    } catch (plat::SystemException& e) {
      upLog.error("file read/network write failed: %s", e.str());
      setError(t, e);
    } catch (plat::Exception& e) {
      upLog.error("file read/network write failed: %s", e.str());
      setError(t, e.str(), kErrUnspecified);
    }
  }
  // errorSent keeps the message and the callbacks to one time, as the transfer may stay queued
  // when its end of file does not fit. With an open input the error ends the transfer here;
  // without one the end of file follows.
  if (t.hasError && !t.errorSent) {
    if (!w->writeFileError(t.id, t.error.c_str())) return sent;
    t.errorSent = true;
    for (Callback* cb : std::vector<Callback*>(callbacks))
      cb->transferFailed(t.id.share, t.error.c_str(), t.errorCode.c_str());
    if (t.input) {
      list.erase(it);
      return true;
    }
  }
  // Also reached when a short file has just had its end moved to the position. If the writer
  // refuses, the transfer stays and only this message is left for the next call.
  if (!t.input || t.position == t.end) {
    if (!w->writeFileEOF(t.id)) return sent;
    list.erase(it);
    return true;
  }
  if (sent) {
    // Transfers take turns.
    list.splice(list.end(), list, it);
    return true;
  }
  return false;
}

// Not cancelled, the transfer vanishes without a message and the iterator is dead afterwards.
// Cancelled, it stays in the list without input, so that pumpTransfer sends the error and then the
// end of file.
void UploadManager::finishTransfer(TransferList& list, TransferList::iterator t, bool cancelled,
                                   const char* reason) {
  if (!cancelled) {
    list.erase(t);
    return;
  }
  t->input.reset();
  // Never an end of file alone: the peer would keep a truncated file.
  setError(*t, reason ? reason : "Upload cancelled", kErrCancelledJob);
}

bool UploadManager::abortTransfer(rfb::Connection* conn, const FileId& id, bool cancelled,
                                  const char* reason) {
  TransferList* list = nullptr;
  TransferList::iterator where;
  if (!findTransfer(conn, id, &list, &where)) return false;
  upLog.info("%s upload", cancelled ? "Cancelling" : "Aborting");
  finishTransfer(*list, where, cancelled, reason);
  return true;
}

// Share 0 stands for all shares. Cancelled transfers stay listed until their messages are out, so
// the connection's entry goes only if the list is empty.
void UploadManager::abortAll(rfb::Connection* conn, bool cancelled, uint32_t share) {
  auto c = transfers.find(conn);
  if (c == transfers.end()) return;
  for (auto it = c->second.begin(); it != c->second.end();) {
    // Taken beforehand, because finishTransfer may erase the current element.
    auto next = std::next(it);
    if (!share || it->id.share == share) finishTransfer(c->second, it, cancelled, nullptr);
    it = next;
  }
  if (c->second.empty()) transfers.erase(c);
}

// Cancels just the first transfer of the share; the result tells whether there was one.
bool UploadManager::abortShareTransfer(rfb::Connection* conn, uint32_t share) {
  auto c = transfers.find(conn);
  if (c == transfers.end()) return false;
  for (auto it = c->second.begin(); it != c->second.end(); ++it)
    if (it->id.share == share) {
      upLog.info("Abort upload");
      finishTransfer(c->second, it, true, nullptr);
      return true;
    }
  return false;
}

// The transfer is dropped without a message, as the failure was at the receiving end; only the
// callbacks hear of it.
bool UploadManager::sinkFailed(rfb::Connection* conn, const FileId& id, const char* text) {
  TransferList* list = nullptr;
  TransferList::iterator where;
  if (!findTransfer(conn, id, &list, &where)) return false;
  upLog.info("Sink failed (%u,%u): %s", id.share, id.file, text);
  list->erase(where);
  for (Callback* cb : std::vector<Callback*>(callbacks))
    cb->transferFailed(id.share, text, kErrWriteFailed);
  return true;
}

bool UploadManager::withdrawalsPending(rfb::Connection* conn) {
  plat::Lock l(lock);
  return withdrawals.count(conn) != 0;
}

// The number is queued even if no record is left, so the peer is told anyway. Transfers already
// running keep their open input and are not stopped here.
void UploadManager::withdrawShare(rfb::Connection* conn, uint32_t seq) {
  plat::Lock l(lock);
  auto s = shares.find(seq);
  if (s == shares.end()) {
    upLog.debug("Ignoring unknown history sequence number %u", seq);
  } else {
    s->second.holders.erase(conn);
    if (s->second.holders.empty()) shares.erase(s);
  }
  adverts.erase(conn);
  withdrawals[conn].insert(seq);
  // Takes the same lock again on this thread, so the lock has to be recursive.
  writePendingWithdrawals(conn);
}

// True if at least one withdrawal was ready to go, even if the writer then refused it; false if
// all are held back by running transfers. A refusal ends the loop and leaves the rest queued in
// order.
bool UploadManager::writePendingWithdrawals(rfb::Connection* conn) {
  plat::Lock l(lock);
  auto it = withdrawals.find(conn);
  if (it == withdrawals.end()) {
    upLog.error("Share withdrawal not pending");
    return false;
  }
  MsgWriter* w = ext->getWriter(conn);
  auto c = transfers.find(conn);
  bool waiting = false;
  for (auto s = it->second.begin(); s != it->second.end();) {
    // Held until those transfers end; the writing pass comes back for it
    // once their last message has gone out.
    if (c != transfers.end() &&
        std::any_of(c->second.begin(), c->second.end(), [&](const Transfer& t) {
          return t.id.share == *s && deliversBeforeWithdrawal(t);
        })) {
      ++s;
      continue;
    }
    waiting = true;
    if (!w->writeShareCtrl(*s, true, 0)) break;
    s = it->second.erase(s);
  }
  if (it->second.empty()) withdrawals.erase(it);
  return waiting;
}

// True once no holder is left, which is when a source further back can be released. An unknown
// number or a remaining holder gives false.
bool UploadManager::releaseShare(rfb::Connection* conn, uint32_t seq) {
  plat::Lock l(lock);
  auto s = shares.find(seq);
  if (s == shares.end()) {
    upLog.debug("Ignoring unknown history sequence number %u", seq);
    return false;
  }
  s->second.holders.erase(conn);
  if (!s->second.holders.empty()) return false;
  // The current share keeps its files for the connections still to come.
  if (seq != currentSeq || singleConnection) shares.erase(s);
  return true;
}

void UploadManager::removeConnection(rfb::Connection* conn) {
  plat::Lock l(lock);
  // Numbers are copied first, because releaseShare erases records from the map being walked.
  std::vector<uint32_t> seqs;
  for (auto& [seq, rec] : shares) seqs.push_back(seq);
  for (uint32_t seq : seqs) releaseShare(conn, seq);
  adverts.erase(conn);
  withdrawals.erase(conn);
}

// Counts transfers waiting for a higher limit and withdrawals held back, not just what could be
// written now.
bool UploadManager::isBusy(rfb::Connection* conn) {
  plat::Lock l(lock);
  auto c = transfers.find(conn);
  return (c != transfers.end() && !c->second.empty()) || withdrawals.count(conn) ||
         shareDataPending(conn);
}

void UploadManager::addCallback(Callback* cb) {
  callbacks.push_back(cb);
}

void UploadManager::removeCallback(Callback* cb) {
  callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), cb), callbacks.end());
}

}  // namespace ft
