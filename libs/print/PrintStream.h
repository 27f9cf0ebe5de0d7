// The sink of one downloaded print file: writes into the file's temporary
// file and tells its manager how the download ended. Deletes itself when it
// ends.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/FileId.h"

namespace print {

class PrintStream : public ft::DownloadManager::Stream {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // False cancels the download.
    virtual bool progress(uint64_t bytes) = 0;
    virtual void completed(PrintStream* stream, const char* message) = 0;
    virtual void cancelled(PrintStream* stream) = 0;
    virtual void deleted(PrintStream* stream) = 0;
    // Null when the id names no file.
    virtual const char* tempFilePath(const ft::FileId& id) = 0;
  };

  PrintStream(ft::DownloadManager* mgr, const ft::FileId& id, Callback* callback,
              uint64_t expected);
  ~PrintStream() override;
  PrintStream(const PrintStream&) = delete;
  PrintStream& operator=(const PrintStream&) = delete;

  uint64_t window() override;
  void data(const uint8_t* bytes, uint32_t length) override;
  void end(const char* message) override;

  // The manager goes first: no more calls back.
  void clearCallback() noexcept { callback = nullptr; }
  const ft::FileId& getId() const noexcept { return id; }

 private:
  ft::DownloadManager* mgr;
  ft::FileId id;
  plat::String path;
  plat::FilePtr file;
  Callback* callback;
  uint64_t received = 0;
  uint64_t expected;
};

}  // namespace print
