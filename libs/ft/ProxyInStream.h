// The relay of one file: a bounded ring between a source download (the
// sink side, ft::DownloadManager::Stream) and a destination upload (the
// input it reads). The source is asked for more only as the destination
// drains the ring.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/CircularInStream.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/FileId.h"

namespace rfb {
class Connection;
}

namespace ft {

class UploadManager;

namespace proxy {

class DownloadManager;

class InStream : public rdr::CircularInStream,
                 public ft::DownloadManager::Stream,
                 private plat::Timer::Callback {
 public:
  // Registers with the source and asks it for `name` from `offset` to the
  // end of the file.
  InStream(int ringSize, rfb::Connection* dest, ft::UploadManager* destMgr,
           proxy::DownloadManager* source, const FileId& id, const char* name, uint64_t offset);
  // Before the ring was closed: the source download is cancelled, with the
  // destination's failure text when it gave one.
  ~InStream() override;

  // The sink side.
  uint64_t window() override;
  void data(const uint8_t* bytes, uint32_t length) override;
  void end(const char* message) override;

  // The input side: frees ring space for the source.
  void setCheckpoint() override;

  // Why the destination gave up, passed on to the source.
  void setDestinationFailure(const char* text) { destFailure = plat::String(text); }
  // The source sent the whole file: the ring holds the rest of it.
  bool isComplete() const noexcept { return ended && error.isNull(); }
  // Bytes the ring holds now, and the most it has held.
  int bytesHeld() const noexcept { return int(received - consumed); }
  int peakHeld() const noexcept { return peak; }
  int ringSize() const noexcept { return size; }
  // The most any relay ring of the process has held (for tests and
  // benchmarks).
  static int highWater();
  static void resetHighWater();

 protected:
  // Past the end of a failed source: its text as plat::Exception.
  bool overrun(int itemSize) override;

 private:
  bool handleTimeout(plat::Timer* timer) override;

  int size;
  ft::UploadManager* destMgr;
  rfb::Connection* dest;
  proxy::DownloadManager* source;
  FileId id;
  // The file offset of the next byte from the source.
  uint64_t baseOffset;
  uint64_t received = 0;
  // The window last offered to the source.
  uint64_t offered = 0;
  // Which end is the desktop user's file-transfer window.
  bool toWindow = false;
  bool fromWindow = false;
  uint64_t consumed = 0;
  int lastCheckpoint = 0;
  int peak = 0;
  bool ended = false;
  plat::String error;
  plat::String destFailure;
  // Writing passes are run from the loop, never inside the other side's
  // handler, which may still use the stream when its call returns.
  plat::Timer kick;
  bool kickDest = false;
  bool kickSource = false;
};

}  // namespace proxy
}  // namespace ft
