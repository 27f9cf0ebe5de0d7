// The viewer's side of file transfer over the "FileTransfer" extension:
// it offers a share (-ftsend), follows the server's share to list it
// (-ftlist) or fetch it (-ftfetch), and can abort downloads part way
// (-ftabortafter). It prints one line per event, for tests to read:
//   Sharing <share> <entries>        Advertised <share>     Withdrawn <share>
//   Entry <size> dir|file <name>     Fetched <name> <bytes>  Aborted <name> <bytes>
//   Served <name> <bytes>            AbortFile <name>        Released <share>
//   Skipped <name>                   FileError: <text>
// and at the end "file transfer: listed L, fetched F, served S, aborted A,
// failed E" (", timed out" when the time ran out). Fetching print jobs
// (jobsDir) adds "print job <n>: <names>" per job and ", print jobs J" to
// the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/refviewer/FtFlood.h"
#include "tools/refviewer/FtLocalShare.h"
#include "tools/refviewer/FtTargetDir.h"
#include "tools/refviewer/FtWire.h"

namespace refviewer {

class Viewer;

struct FtOptions {
  std::vector<std::string> sendPaths;
  std::string fetchDir;
  bool list = false;
  std::optional<uint64_t> abortAfter;
  // Bytes a download may run ahead of what has been written.
  uint64_t window = 1 << 20;
  bool compress = true;
  // The extension the messages travel in, and the flags of the share this
  // viewer offers.
  std::string extension = ftmsg::kExtensionName;
  uint32_t shareFlags = 0;
  // Set: every share the server advertises as a print job is fetched whole
  // into the folder <jobsDir>/<n>/ (n counting the jobs from 1) and then
  // released, in place of fetching one share into fetchDir.
  std::string jobsDir;
  // Set: the run ends once that many jobs are over.
  std::optional<int> jobs;
  // Testing only (-ftflood, -ftfloodstop): the listing of the share sent
  // is followed by a flood of listing messages before its end.
  FtFloodOptions flood;

  bool active() const noexcept {
    return !sendPaths.empty() || !fetchDir.empty() || list || !jobsDir.empty();
  }
  // Takes -ftsend, -ftfetch, -ftabortafter, -ftwindow and -ftcompress with
  // their value: false when arg is none of these, else *ok says whether the
  // value was good.
  bool parseOption(const std::string& arg, const std::string& value, bool* ok);
};

class FtClient {
 public:
  using Send = std::function<void(const std::string& payload)>;
  // Largest file data in one message.
  static constexpr size_t kMaxChunk = 16384 - 14;

  // Throws std::runtime_error for a share or a folder that cannot be used.
  FtClient(const FtOptions& options, Send send, FILE* out);
  ~FtClient();

  // Advertises the share of -ftsend.
  void start();
  // One "FileTransfer" payload from the server. Throws ViewerError for a
  // malformed one.
  void handle(const std::string& payload);
  // Everything asked for is over.
  bool done() const;
  // The run is ending: what is still going counts as failed.
  void finish();
  bool succeeded() const;
  std::string summary(bool timedOut) const;

 private:
  struct Upload {
    FtFileId id;
    std::string name;
    int fd = -1;
    uint64_t start = 0, position = 0, limit = 0, end = 0;
    bool compress = false;
  };
  // A file to fetch: its entry in the share and the name it gets below
  // the target folder.
  struct Queued {
    uint32_t share = 0;
    FtEntry entry;
    std::string local;
  };
  struct Download {
    Queued item;
    FtFileId id;
    FtTargetFile file;
    uint64_t received = 0;
    uint64_t limitSent = 0;
  };

  void line(const std::string& text);
  void failed(const std::string& text);

  // Upload side.
  void serveListing(const FtMsg& m);
  void serveFile(const FtMsg& m);
  void updateLimit(const FtMsg& m);
  void peerAborted(const FtMsg& m);
  void peerReleased(const FtMsg& m);
  void pumpUploads();
  // One message of upload u; false when it has to wait for a higher limit.
  // *finished when it is over.
  bool pumpOne(Upload& u, bool* finished);
  void closeUpload(Upload& u);

  // Download side.
  void shareCtrl(const FtMsg& m);
  void listing(const FtMsg& m);
  void fileData(FtFileId id, const char* data, size_t len);
  void fileEnd(FtFileId id);
  void fileError(const FtMsg& m);
  void nextDownload();
  void endDownload(const std::string& error);
  // The current download is over, well or not.
  void downloadOver(bool ok);

  // Print jobs.
  bool jobsMode() const noexcept { return !options.jobsDir.empty(); }
  void jobCtrl(const FtMsg& m);
  void jobListing(const FtMsg& m);
  // One file of the job in share seq is over; the last one ends the job.
  void jobFileOver(uint32_t seq, const std::string& name, bool ok);
  void endJob(uint32_t seq);
  // Takes the files of share seq that have not been asked for off the queue.
  void dropQueued(uint32_t seq);
  bool isCurrent(FtFileId id) const { return current && current->id == id; }

  FtOptions options;
  Send send;
  FILE* out;

  // Upload side.
  static constexpr uint32_t kOwnShare = 1;
  std::optional<FtLocalShare> share;
  std::map<FtFileId, Upload> uploads;
  std::map<std::string, bool> served;  // file name -> sent to its end once
  bool listingServed = false;
  bool released = false;
  std::set<FtFileId> refusedPrinters;  // printer descriptions the server refused
  FtDeflater deflater;

  // Download side.
  std::unique_ptr<FtTargetDir> target;
  uint32_t peerShare = 0;
  std::vector<FtEntry> peerListing;
  bool listingComplete = false;
  bool peerShareOver = false;
  std::vector<Queued> queue;  // files still to fetch, in listing order
  size_t next = 0;
  std::optional<Download> current;
  uint32_t fileNumber = 0;
  FtInflater inflater;

  struct Job {
    int number = 0;
    std::vector<FtEntry> listing;
    bool listed = false;
    size_t left = 0;  // files not yet over
    std::vector<std::string> names;
    bool failed = false;
  };
  std::map<uint32_t, Job> jobs;  // by share
  int jobCount = 0, jobsOver = 0, jobsFetched = 0;

  int listed = 0, fetched = 0, servedCount = 0, aborted = 0, failures = 0;
};

// Runs file transfer (over options.extension) on a viewer past its handshake until done, the time
// limit or (when set) idleMs without a message; prints the lines above.
// 0 when everything asked for succeeded, 3 otherwise.
int runFileTransfer(Viewer& viewer, const FtOptions& options, int timeoutMs,
                    std::optional<int> idleMs, FILE* out);

}  // namespace refviewer
