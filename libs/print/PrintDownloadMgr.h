// The print downloads of one connection: every share the viewer advertises
// is downloaded, one file at a time, into temporary files and handed whole
// to the printing manager; shares wait their turn by sequence number.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "libs/ft/DownloadManager.h"
#include "libs/print/PrintDownloadCallback.h"
#include "libs/print/PrintShare.h"
#include "libs/print/PrintStream.h"

namespace print {

class PrintDownloadMgr : public ft::DownloadManager, public PrintStream::Callback {
 public:
  enum State : uint32_t { kIdle = 0, kDownloading = 1, kDownloaded = 2 };

  PrintDownloadMgr(ft::Extension* ext, rfb::Connection* conn, PrintDownloadCallback* callback);
  ~PrintDownloadMgr() override;

  void shareAdvertised(uint32_t seq, uint32_t flags) override;
  void shareReady(uint32_t seq) override;
  void shareWithdrawn(uint32_t seq) override;
  // A printing share never becomes the extension's current share.
  void activate() override {}
  void deactivate() override {}

  bool progress(uint64_t bytes) override;
  void completed(PrintStream* stream, const char* message) override;
  void cancelled(PrintStream* stream) override;
  void deleted(PrintStream* stream) override;
  const char* tempFilePath(const ft::FileId& id) override;

  // Each returns true when a download was started or the share finished.
  bool startDownloading();
  bool queueDownload();
  bool downloaded();

  uint32_t getState() const noexcept { return state; }
  size_t sharesQueued() const noexcept { return shares.size(); }

 private:
  bool downloadNext();
  void removeFinishedPrintShare();
  // Tells the viewer it may drop the share.
  void releaseToViewer(uint32_t seq);

  PrintDownloadCallback* callback;
  uint32_t state = kIdle;
  PrintStream* current = nullptr;
  std::map<uint32_t, PrintShare> shares;
  // Shares handed over and not withdrawn since: an earlier share finished
  // after a later one was advertised still has its printers.
  std::set<uint32_t> handedOver;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
  uint32_t currentSeq = 0;
  uint32_t fileIndex = 0;
};

}  // namespace print
