/*
 * Runs both ends of a file transfer over extension messages: it serves local files, downloads a
 * peer's share, or fetches print jobs. handle() takes each message, updates the state and then
 * lets pumpUploads send what the windows allow. Downloads run one at a time from a queue whose
 * read position is next; uploads run side by side in a map by file id. runFileTransfer feeds the
 * messages in until done() holds or time runs out, and finish() then counts the leftovers as
 * failures.
 */
#include "tools/refviewer/FtClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/Time.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

// Input for one compressed message: its output stays well below the u16
// length even when nothing compresses.
constexpr size_t kCompressChunk = 16000;
// The start of a file that decides whether it is sent compressed.
constexpr size_t kCompressionSample = 1024;
// A listing larger than this is not held.
constexpr size_t kMaxListing = 1 << 20;
// Room in one ShareData message for its entries.
constexpr size_t kListingRoom = 16384 - 12;

// Both bounds are allowed values. A minus sign is refused before the conversion, and *out keeps
// its value on failure.
bool parseU64(const std::string& text, uint64_t min, uint64_t max, uint64_t* out) {
  uint64_t v;
  const char* p = text.c_str();
  if (text.empty() || text[0] == '-' || !plat::strToU64(v, &p, 0) || *p != '\0' || v < min ||
      v > max)
    return false;
  *out = v;
  return true;
}

// A name from the wire, fit for one output line.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (uint8_t(c) < 32 || c == 127) c = '?';
  return out;
}

}  // namespace

// The result tells whether the option is known; *ok tells whether its value is good and is left
// alone for an unknown option. The fields are mostly set even for a bad value, so the caller must
// look at *ok before using them.
bool FtOptions::parseOption(const std::string& arg, const std::string& value, bool* ok) {
  uint64_t n = 0;
  if (arg == "-ftsend") {
    *ok = !value.empty();
    sendPaths.push_back(value);
  } else if (arg == "-ftfetch") {
    *ok = !value.empty();
    fetchDir = value;
  } else if (arg == "-ftabortafter") {
    *ok = parseU64(value, 0, uint64_t(1) << 62, &n);
    abortAfter = n;
  } else if (arg == "-ftwindow") {
    *ok = parseU64(value, 1, uint64_t(1) << 40, &n);
    window = n;
  } else if (arg == "-ftcompress") {
    *ok = value == "0" || value == "1";
    compress = value == "1";
  } else if (arg == "-ftflood") {
    *ok = parseU64(value, 1, uint64_t(1) << 32, &flood.count);
  } else if (arg == "-ftfloodstop") {
    *ok = !value.empty();
    flood.stopFile = value;
  } else {
    return false;
  }
  return true;
}

// In job mode the job folder replaces a fetch folder given as well.
FtClient::FtClient(const FtOptions& options, Send send, FILE* out)
    : options(options), send(std::move(send)), out(out) {
  if (!options.fetchDir.empty()) target = std::make_unique<FtTargetDir>(options.fetchDir);
  if (jobsMode()) target = std::make_unique<FtTargetDir>(options.jobsDir);
}

FtClient::~FtClient() {
  for (auto& [id, u] : uploads) closeUpload(u);
}

void FtClient::line(const std::string& text) {
  fprintf(out, "%s\n", text.c_str());
  fflush(out);
}

// Each call adds to failures, and succeeded() looks at nothing else, so one call is enough to make
// the run fail.
void FtClient::failed(const std::string& text) {
  line("FileError: " + printable(text));
  failures++;
}

// Each shared file gets a false entry in served, which is what done() waits on; folders get none
// because they are never requested as data. Without paths to send there is no share, and the
// upload side counts as done from the start.
void FtClient::start() {
  if (options.sendPaths.empty()) return;
  std::vector<std::string> skipped;
  share = FtLocalShare::fromPaths(options.sendPaths, &skipped);
  for (const std::string& name : skipped) line("Skipped " + printable(name));
  for (const FtEntry& e : share->entries())
    if (!e.isDirectory()) served[e.name] = false;
  send(ftwire::shareCtrl(kOwnShare, false, options.shareFlags));
  line("Sharing " + std::to_string(kOwnShare) + " " + std::to_string(share->entries().size()));
}

// The uploads are pumped after every message, whatever its type, because a new request or a raised
// limit is acted on only there. An empty FileData message marks the end of a file, also for one
// sent compressed.
void FtClient::handle(const std::string& payload) {
  FtMsg m = FtMsg::parse(payload);
  switch (m.type) {
    case ftmsg::kShareCtrl:
      shareCtrl(m);
      break;
    case ftmsg::kReqShare:
      serveListing(m);
      break;
    case ftmsg::kShareData:
      listing(m);
      break;
    case ftmsg::kReqFile:
      serveFile(m);
      break;
    case ftmsg::kUpdateByteLimit:
      updateLimit(m);
      break;
    case ftmsg::kFileData:
      if (m.data.empty())
        fileEnd(m.id);
      else
        fileData(m.id, m.data.data(), m.data.size());
      break;
    case ftmsg::kFileDataCompressed:
      // Every compressed message goes through the one stream, also those of
      // a download already given up.
      inflater.inflate(m.data, [&](const char* p, size_t n) { fileData(m.id, p, n); });
      break;
    case ftmsg::kFileError:
      fileError(m);
      break;
    case ftmsg::kAbortFile:
      peerAborted(m);
      break;
    case ftmsg::kReleaseShare:
      peerReleased(m);
      break;
  }
  pumpUploads();
}

// Upload side.

void FtClient::serveListing(const FtMsg& m) {
  // A request for another share gets no answer.
  if (!share || m.share != kOwnShare || released) return;
  std::vector<FtEntry> batch;
  size_t size = 0;
  // Entries are packed until the next would exceed the room: at 100 bytes each, 163 fit into 16372
  // and the 164th starts a new message. An entry too big for the room still goes out, alone,
  // because an empty batch is never flushed.
  for (FtEntry& e : share->select(m.relName, m.depth)) {
    size_t n = ftwire::entry(e).size();
    if (!batch.empty() && size + n > kListingRoom) {
      send(ftwire::shareData(kOwnShare, batch));
      batch.clear();
      size = 0;
    }
    batch.push_back(std::move(e));
    size += n;
  }
  if (!batch.empty()) send(ftwire::shareData(kOwnShare, batch));
  if (options.flood.count) floodListing(options.flood, kOwnShare, send, out);
  // The empty message tells the receiver that the listing is complete, so it must come last and no
  // batch before it may be empty.
  send(ftwire::shareData(kOwnShare, {}));
  listingServed = true;
}

// Opens the file and registers the upload; the first data leaves when handle() calls pumpUploads.
// A request that reuses an id closes and replaces the upload that had it. On an error the peer
// gets the text and then an empty FileData message.
void FtClient::serveFile(const FtMsg& m) {
  auto old = uploads.find(m.id);
  if (old != uploads.end()) {
    closeUpload(old->second);
    uploads.erase(old);
  }
  const std::string* path =
      share && m.id.share == kOwnShare && !released ? share->localPath(m.relName) : nullptr;
  std::string error;
  int fd = -1;
  if (!path) {
    error = "File not shared: " + m.relName;
  } else {
    // Only a path from the command line may be a link; a file swapped for a
    // device or pipe since the listing is refused rather than read.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (share->mayFollow(m.relName) ? 0 : O_NOFOLLOW);
    fd = ::open(path->c_str(), flags);
    struct stat st;
    if (fd < 0)
      error = m.relName + ": " + strerror(errno);
    else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      error = m.relName + ": not a regular file";
    else if (m.start > uint64_t(INT64_MAX) || lseek(fd, off_t(m.start), SEEK_SET) < 0)
      error = m.relName + ": cannot seek to " + std::to_string(m.start);
  }
  if (!error.empty()) {
    if (fd >= 0) ::close(fd);
    send(ftwire::fileError(m.id, error));
    send(ftwire::fileData(m.id, nullptr, 0));
    failed(error);
    return;
  }
  Upload u;
  u.id = m.id;
  u.name = m.relName;
  u.fd = fd;
  u.start = u.position = m.start;
  u.end = m.end;
  // position, limit and end are all offsets in the file, not counts from start. With start 0, a
  // window of 100000 and no nearer end, sending pauses at offset 100000.
  u.limit = std::min(m.window, m.end);
  u.compress = m.fileFlags & ftmsg::kWantCompression;
  if (u.compress) {
    // Asked for compression, a file whose start does not compress goes
    // plain: deflating it would cost more than it saves.
    char sample[kCompressionSample];
    // pread leaves the file offset alone, so the first read still begins at start. An empty or
    // unreadable sample means plain sending.
    ssize_t n = ::pread(fd, sample, sizeof sample, off_t(m.start));
    u.compress = n > 0 && FtDeflater::shrinks(sample, size_t(n));
  }
  uploads.emplace(m.id, std::move(u));
}

// The new limit is an offset that replaces the old one, not an amount added to it, and is cut to
// the requested end. An id without an upload is ignored, as the file may just have been finished.
void FtClient::updateLimit(const FtMsg& m) {
  auto it = uploads.find(m.id);
  if (it != uploads.end()) it->second.limit = std::min(it->second.end, m.window);
}

// Counts as aborted, not as failed, and leaves the file's served mark unchanged.
void FtClient::peerAborted(const FtMsg& m) {
  auto it = uploads.find(m.id);
  if (it == uploads.end()) return;
  line("AbortFile " + printable(it->second.name));
  aborted++;
  closeUpload(it->second);
  uploads.erase(it);
}

// From here on new listing and file requests are turned down, but uploads already open run to
// their end; done() waits for them.
void FtClient::peerReleased(const FtMsg& m) {
  if (!share || m.share != kOwnShare || released) return;
  released = true;
  line("Released " + std::to_string(m.share));
}

// Setting fd to -1 makes a second call do nothing. Upload has to be closed explicitly before it is
// erased from the map.
void FtClient::closeUpload(Upload& u) {
  if (u.fd >= 0) ::close(u.fd);
  u.fd = -1;
}

// Repeats rounds until one passes in which no upload could do anything, which means that each is
// finished or waits for its window. Ending a file counts as progress too.
void FtClient::pumpUploads() {
  // One message per upload and round, so that uploads take turns.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto it = uploads.begin(); it != uploads.end();) {
      bool finished = false;
      if (pumpOne(it->second, &finished)) progress = true;
      if (finished) {
        closeUpload(it->second);
        it = uploads.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Sends at most one data message or ends the upload. It returns false only when the window is used
// up before the end of the file; *finished tells the caller to close and erase the upload, which
// cannot be done here while u is in use.
bool FtClient::pumpOne(Upload& u, bool* finished) {
  FtFileId id = u.id;
  auto endOfFile = [&] {
    send(ftwire::fileData(id, nullptr, 0));
    served[u.name] = true;
    servedCount++;
    line("Served " + printable(u.name) + " " + std::to_string(u.position - u.start));
    *finished = true;
    return true;
  };
  if (u.position >= u.end) return endOfFile();
  // An update may set the limit below position; the unsigned difference would then wrap to a huge
  // room, so it is taken as 0.
  uint64_t room = u.limit > u.position ? u.limit - u.position : 0;
  if (room == 0) {
    // A window that ends exactly at the end of the file must not stall it.
    struct stat st;
    // A file of 1000 bytes with a window of 1000 has no room left after its last byte. Its size
    // shows that it is complete, so the end is sent without waiting for another limit.
    if (fstat(u.fd, &st) == 0 && u.position >= uint64_t(st.st_size)) return endOfFile();
    return false;
  }
  char buf[kMaxChunk];
  size_t want = size_t(std::min<uint64_t>(room, u.compress ? kCompressChunk : kMaxChunk));
  ssize_t n;
  do {
    n = ::read(u.fd, buf, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    std::string error = u.name + ": read: " + strerror(errno);
    send(ftwire::fileError(id, error));
    failed(error);
    *finished = true;
    return true;
  }
  if (n == 0) return endOfFile();
  // One deflater serves all uploads, so its output has to be sent in the order it is made and none
  // may be dropped.
  if (u.compress)
    send(ftwire::fileDataCompressed(id, deflater.deflate(buf, size_t(n))));
  else
    send(ftwire::fileData(id, buf, uint16_t(n)));
  // Counts file bytes, not compressed ones, so the window has the same meaning for both kinds of
  // message.
  u.position += uint64_t(n);
  return true;
}

// Download side.

void FtClient::shareCtrl(const FtMsg& m) {
  if (jobsMode()) return jobCtrl(m);
  if (m.code == ftmsg::kWithdraw) {
    line("Withdrawn " + std::to_string(m.share));
    // Only the share being fetched matters. Its unfinished listing, the running download and each
    // queued file count as one failure each; moving next past the queue keeps finish() from
    // reporting them again.
    if (m.share != peerShare || peerShareOver) return;
    peerShareOver = true;
    if (!listingComplete) failed("listing of share " + std::to_string(m.share) + " withdrawn");
    if (current) endDownload(current->item.local + ": withdrawn by source");
    for (; next < queue.size(); next++) failed(queue[next].local + ": withdrawn by source");
    return;
  }
  if (m.code != ftmsg::kAdvertise) return;
  line("Advertised " + std::to_string(m.share));
  if ((!options.list && !target) || m.share == 0 || m.share == peerShare) return;
  // One share per run: the first one advertised, or a newer one that
  // replaces it before its listing is complete (the old listing will not
  // come then).
  if (peerShare != 0 && listingComplete) return;
  // Once peerShare changes, listing() drops entries that still arrive for the old share, and the
  // cleared list starts empty for the new one.
  peerShare = m.share;
  peerListing.clear();
  send(ftwire::reqShare(peerShare, "", 0));
}

// Collects entries until an empty message ends the listing, then prints it, makes the folders and
// queues the files. Messages for another share or after the end are ignored. The size limit is
// checked before the entries are added, as the peer decides how many it sends.
void FtClient::listing(const FtMsg& m) {
  if (jobsMode()) return jobListing(m);
  if (m.share != peerShare || peerShare == 0 || listingComplete || peerShareOver) return;
  if (!m.entries.empty()) {
    if (peerListing.size() + m.entries.size() > kMaxListing)
      protocolError("listing of more than %zu entries", kMaxListing);
    peerListing.insert(peerListing.end(), m.entries.begin(), m.entries.end());
    return;
  }
  listingComplete = true;
  if (options.list) {
    for (const FtEntry& e : peerListing)
      line("Entry " + std::to_string(e.size) + (e.isDirectory() ? " dir " : " file ") +
           printable(e.name));
    listed = int(peerListing.size());
  }
  if (!target) return;
  for (const FtEntry& e : peerListing) {
    // The name comes from the peer and becomes a local path, so it is checked before a folder is
    // made or a file queued. A refused name costs only that entry; the others are still fetched.
    if (!FtTargetDir::isSafeName(e.name)) {
      failed("unsafe name \"" + e.name + "\" refused");
    } else if (e.isDirectory()) {
      try {
        target->makeFolder(e.name, e.mode());
      } catch (std::runtime_error& ex) {
        failed(ex.what());
      }
    } else {
      queue.push_back({peerShare, e, e.name});
    }
  }
  nextDownload();
}

// Starts the next queued file unless one is running, and skips files that cannot be created, so
// one bad file does not stop the queue. Call it after each download that ends and after adding to
// the queue.
void FtClient::nextDownload() {
  while (!current && next < queue.size()) {
    // The reference stays valid although jobFileOver may erase from the queue: next has already
    // moved on, and dropQueued touches only entries from next onwards.
    const Queued& q = queue[next++];
    FtTargetFile file;
    try {
      file = target->createFile(q.local);
    } catch (std::runtime_error& ex) {
      failed(ex.what());
      if (jobsMode()) jobFileOver(q.share, q.local, false);
      continue;
    }
    // A fresh number for each file lets isCurrent tell late messages of a given-up download from
    // those of the running one.
    FtFileId id{q.share, ++fileNumber};
    current = Download{q, id, std::move(file), 0, options.window};
    send(ftwire::reqFile(q.entry.name, id, options.window, 0, ftmsg::kNoEnd,
                         options.compress ? ftmsg::kWantCompression : 0));
  }
}

// Does not start another file: callers that want to go on call nextDownload themselves, while a
// withdrawn share or finish() must not.
void FtClient::endDownload(const std::string& error) {
  failed(error);
  current->file.discard();
  downloadOver(false);
}

void FtClient::downloadOver(bool ok) {
  // The item is moved out and current cleared first, because jobFileOver needs its names and may
  // end the whole job.
  Queued item = std::move(current->item);
  current.reset();
  if (jobsMode()) jobFileOver(item.share, item.local, ok);
}

void FtClient::fileData(FtFileId id, const char* data, size_t len) {
  // One compressed message may arrive here in several pieces. If the first ends the download, the
  // rest no longer match and are dropped.
  if (!isCurrent(id)) return;
  Download& d = *current;
  size_t take = len;
  // Cuts the piece at the abort point: with abortAfter 1000 and 900 received, 100 bytes of 300 are
  // written. The difference cannot wrap, since the download ends as soon as the point is reached.
  // A value of 0 is set too and aborts at the first data.
  if (options.abortAfter) take = size_t(std::min<uint64_t>(len, *options.abortAfter - d.received));
  try {
    d.file.write(data, take);
  } catch (std::runtime_error& ex) {
    send(ftwire::abortFile(id));
    endDownload(ex.what());
    nextDownload();
    return;
  }
  d.received += take;
  if (options.abortAfter && d.received >= *options.abortAfter) {
    send(ftwire::abortFile(id));
    line("Aborted " + printable(d.item.local) + " " + std::to_string(d.received));
    aborted++;
    // d refers to the current download, so everything read from it has to come before downloadOver
    // clears it.
    d.file.discard();
    downloadOver(false);
    nextDownload();
    return;
  }
  // Renew the window once half of it is used.
  if (2 * (d.limitSent - std::min(d.limitSent, d.received)) <= options.window) {
    d.limitSent = d.received + options.window;
    send(ftwire::updateByteLimit(id, d.limitSent));
  }
}

// The file becomes permanent only through keep(); if that throws, it is counted as failed and not
// as fetched. An empty file comes here without passing through fileData.
void FtClient::fileEnd(FtFileId id) {
  if (!isCurrent(id)) return;
  bool ok = true;
  try {
    current->file.keep(current->item.entry.mode());
    line("Fetched " + printable(current->item.local) + " " + std::to_string(current->received));
    fetched++;
  } catch (std::runtime_error& ex) {
    failed(ex.what());
    ok = false;
  }
  downloadOver(ok);
  nextDownload();
}

void FtClient::fileError(const FtMsg& m) {
  // Counted before the id is compared, so an error for a file that is not being downloaded also
  // fails the run.
  failed(m.message);
  // The server could make no printer of this description: no job comes to it.
  if (jobsMode() && share && m.id.share == kOwnShare) refusedPrinters.insert(m.id);
  if (!isCurrent(m.id)) return;
  current->file.discard();
  downloadOver(false);
  nextDownload();
}

// Print jobs.

void FtClient::jobCtrl(const FtMsg& m) {
  if (m.code == ftmsg::kWithdraw) {
    line("Withdrawn " + std::to_string(m.share));
    auto it = jobs.find(m.share);
    if (it == jobs.end()) return;
    if (!it->second.listed) {
      failed("listing of share " + std::to_string(m.share) + " withdrawn");
      jobs.erase(it);
      // Counts as over although nothing was fetched, so that done() can still reach the wanted
      // number of jobs.
      jobsOver++;
      return;
    }
    // The job cannot arrive whole any more.
    if (current && current->item.share == m.share) {
      endDownload(current->item.local + ": withdrawn by source");
    } else {
      auto q = std::find_if(queue.begin() + long(next), queue.end(),
                            [&](const Queued& x) { return x.share == m.share; });
      if (q != queue.end()) {
        // A copy, because jobFileOver drops the job's queued entries, this one included.
        std::string local = q->local;
        failed(local + ": withdrawn by source");
        jobFileOver(m.share, local, false);
      }
    }
    nextDownload();
    return;
  }
  if (m.code != ftmsg::kAdvertise) return;
  line("Advertised " + std::to_string(m.share));
  // A share already in jobs is skipped, so a repeated advertisement neither renumbers it nor asks
  // for its listing twice. Shares without the print job flag are printed but not fetched.
  if (m.share == 0 || !(m.shareFlags & ftmsg::kPrintJobShare) || jobs.count(m.share)) return;
  // Asked for at once: the server lists only its newest share.
  jobs[m.share].number = ++jobCount;
  send(ftwire::reqShare(m.share, "", 0));
}

// Gathers the job's entries as listing() does, then queues its files under a folder named after
// the job's number: "doc" of job 1 becomes "1/doc". Unlike a plain fetch, one unsafe name or a
// folder that cannot be made gives up the whole job.
void FtClient::jobListing(const FtMsg& m) {
  auto it = jobs.find(m.share);
  if (it == jobs.end() || it->second.listed) return;
  Job& job = it->second;
  if (!m.entries.empty()) {
    if (job.listing.size() + m.entries.size() > kMaxListing)
      protocolError("listing of more than %zu entries", kMaxListing);
    job.listing.insert(job.listing.end(), m.entries.begin(), m.entries.end());
    return;
  }
  job.listed = true;
  std::string folder = std::to_string(job.number);
  try {
    target->makeFolder(folder, 0755);
  } catch (std::runtime_error& ex) {
    failed(ex.what());
    job.failed = true;
  }
  for (const FtEntry& e : job.listing) {
    if (job.failed) break;
    if (!FtTargetDir::isSafeName(e.name)) {
      failed("unsafe name \"" + e.name + "\" refused");
      job.failed = true;
    } else if (!e.isDirectory()) {
      queue.push_back({m.share, e, folder + "/" + e.name});
      job.left++;
    }
  }
  // A job that cannot be written whole is not fetched at all.
  if (job.failed) {
    // Files queued before the bad entry was met have to go as well, or they would be fetched for a
    // job that no longer exists.
    dropQueued(m.share);
    job.left = 0;
  }
  // True for a failed job and for one without files. endJob erases the entry, so job must not be
  // used after it.
  if (job.left == 0) endJob(m.share);
  nextDownload();
}

// Called once a job's file has ended, with current already cleared. Success lowers left, and the
// job ends when it reaches 0; with two files it goes 2, 1, 0. A failure ends the job at once.
void FtClient::jobFileOver(uint32_t seq, const std::string& name, bool ok) {
  auto it = jobs.find(seq);
  if (it == jobs.end()) return;
  Job& job = it->second;
  if (!ok) {
    // The rest of a job that cannot be printed is not fetched.
    job.failed = true;
    dropQueued(seq);
    return endJob(seq);
  }
  // Removes the job's folder up to the first slash, so "1/doc" is reported as "doc".
  job.names.push_back(name.substr(name.find('/') + 1));
  if (job.left > 0 && --job.left == 0) endJob(seq);
}

// Erases only from next onwards; entries before it have been taken, and removing one would make
// next skip a file.
void FtClient::dropQueued(uint32_t seq) {
  queue.erase(std::remove_if(queue.begin() + long(next), queue.end(),
                             [&](const Queued& q) { return q.share == seq; }),
              queue.end());
}

// Prints the job if it succeeded, releases its share and forgets it. The job must still be in the
// map, as jobs[seq] would otherwise create an empty one.
void FtClient::endJob(uint32_t seq) {
  Job& job = jobs[seq];
  if (!job.failed) {
    std::string names;
    for (const std::string& n : job.names) names += " " + printable(n);
    line("print job " + std::to_string(job.number) + ":" + names);
    jobsFetched++;
  }
  // Released either way: the server keeps a job's files until then.
  send(ftwire::releaseShare(seq));
  jobs.erase(seq);
  jobsOver++;
}

// The sending side is done when no upload is open and either the peer released the share or the
// listing and every file were served at least once. The receiving side is done when its listing is
// complete and the queue is empty, or when the share was withdrawn.
bool FtClient::done() const {
  bool sendDone =
      !share ||
      (uploads.empty() &&
       (released || (listingServed && std::all_of(served.begin(), served.end(),
                                                  [](const auto& f) { return f.second; }))));
  if (jobsMode()) {
    bool noPrinter = share && released && refusedPrinters.size() >= share->entries().size();
    // Without a wanted number of jobs this stays false unless every printer was refused, so the
    // run then ends by a timeout.
    return sendDone && jobs.empty() && (noPrinter || (options.jobs && jobsOver >= *options.jobs));
  }
  bool fetchDone = (!options.list && !target) || peerShareOver ||
                   (listingComplete && !current && next >= queue.size());
  return sendDone && fetchDone;
}

// Call once, after the last message. The running download is ended before the queue is counted,
// because in job mode this also drops the other files of its job, which are then not reported one
// by one.
void FtClient::finish() {
  for (auto& [id, u] : uploads) {
    failed(u.name + ": not finished");
    closeUpload(u);
  }
  uploads.clear();
  if (current) endDownload(current->item.local + ": not finished");
  for (; next < queue.size(); next++) failed(queue[next].local + ": not fetched");
  if (jobsMode()) {
    // Jobs already over have been erased, so those found here without a listing were advertised
    // and never listed in full.
    for (const auto& [seq, job] : jobs)
      if (!job.listed) failed("listing of share " + std::to_string(seq) + " not finished");
    if (options.jobs && jobsOver < *options.jobs)
      failed(std::to_string(jobsOver) + " of " + std::to_string(*options.jobs) + " print jobs");
    return;
  }
  if ((options.list || target) && !listingComplete && !peerShareOver)
    failed(peerShare ? "listing of share " + std::to_string(peerShare) + " not finished"
                     : "no share advertised");
}

bool FtClient::succeeded() const {
  return failures == 0;
}

std::string FtClient::summary(bool timedOut) const {
  return "file transfer: listed " + std::to_string(listed) + ", fetched " +
         std::to_string(fetched) + ", served " + std::to_string(servedCount) + ", aborted " +
         std::to_string(aborted) + ", failed " + std::to_string(failures) +
         (jobsMode() ? ", print jobs " + std::to_string(jobsFetched) : "") +
         (timedOut ? ", timed out" : "");
}

// Returns 0 without failures and 3 otherwise. A timeout by itself only adds to the summary; the
// result comes from the failures counted, including those added by finish().
int runFileTransfer(Viewer& viewer, const FtOptions& options, int timeoutMs,
                    std::optional<int> idleMs, FILE* out) {
  if (viewer.version() < Version{4, 1})
    throw ViewerError(ViewerError::Kind::Unsupported, "file transfer needs protocol 4.1");
  FtClient client(
      options,
      [&](const std::string& payload) { viewer.sendExtensionMsg(options.extension, payload); },
      out);
  viewer.enableExtension(options.extension, true);
  client.start();
  auto after = [](int ms) { return plat::getMonoTime() + plat::Time(ms) * plat::kTimeUnitsPerMs; };
  plat::Time deadline = after(timeoutMs);
  bool timedOut = false;
  while (!client.done()) {
    // The idle limit is set anew for each message, while the deadline stays fixed. With 60 s in
    // all and 5 s idle, a quiet peer ends the run after 5 s, and a busy one at 60 s.
    plat::Time end = idleMs ? std::min(deadline, after(*idleMs)) : deadline;
    int64_t leftMs = (end - plat::getMonoTime()) / plat::kTimeUnitsPerMs;
    try {
      // Takes the same way out as a read that times out, and keeps a zero or negative time from
      // reaching setTimeoutMs.
      if (leftMs <= 0) throw plat::TimedOut();
      viewer.setTimeoutMs(int(leftMs));
      viewer.processMessage();
    } catch (plat::TimedOut&) {
      // Idle for long enough, or out of time.
      timedOut = end == deadline;
      break;
    }
    // Sending may take longer than what was left for the read.
    viewer.setTimeoutMs(timeoutMs);
    auto& msgs = viewer.extensionMessages();
    // Messages of other extensions stay in the list. A matching one is moved out and erased before
    // it is handled, so i then already points at the next.
    for (size_t i = 0; i < msgs.size();) {
      if (msgs[i].name != options.extension) {
        i++;
        continue;
      }
      std::string payload = std::move(msgs[i].payload);
      msgs.erase(msgs.begin() + long(i));
      client.handle(payload);
    }
  }
  client.finish();
  fprintf(out, "%s\n", client.summary(timedOut).c_str());
  return client.succeeded() ? 0 : 3;
}

}  // namespace refviewer
