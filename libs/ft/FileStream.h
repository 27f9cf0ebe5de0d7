// A download sink that writes one file, with a buffer for what the disk has
// not taken yet. It destroys itself once the download ends; a failed or
// truncated file is deleted.
//
// Below a folder descriptor the bytes go to a partial file in that folder,
// ".ktvq-partial-" and 16 random hex digits, created anew and locked
// (flock) while it is written; it takes the file's name only once the file
// is whole, and never replaces what is there by then. A process killed
// meanwhile leaves only the partial file, whose lock went with it:
// removeLeftovers clears those.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/FileDescriptor.h"

namespace plat {
class IntParameter;
}
namespace rdr {
class CircularInStream;
}

namespace ft {

class FileMetadata;

class FileStream : public DownloadManager::Stream {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void progress(FileStream* s, uint64_t written, uint64_t buffered) = 0;
    virtual void writeError(FileStream* s, const char* message) = 0;
    virtual void completed(FileStream* s) = 0;
    virtual void failed(FileStream* s, const char* message) = 0;
  };

  // A new file at path; an existing one throws.
  FileStream(const char* path, const plat::SharedPtr<FileMetadata>& entry, Callback* cb);
  // A new file at relPath below the folder dirFd, folders made as needed,
  // links never followed; a path that could leave dirFd throws before
  // anything is made, and so does a name that exists already.
  FileStream(int dirFd, const char* relPath, const plat::SharedPtr<FileMetadata>& entry,
             Callback* cb);
  ~FileStream() override;

  uint64_t window() override;
  void data(const uint8_t* bytes, uint32_t length) override;
  void end(const char* message) override;

  const char* getPath() const noexcept { return path.c_str(); }
  uint64_t getTotalReceived() const noexcept { return totalReceived; }

  static plat::IntParameter& bufferSizeParam();

  // Removes the partial files in the folder that no stream writes any more;
  // returns how many.
  static int removeLeftovers(int dirFd);
  // Whether a name is of the partial files' form.
  static bool isPartialName(const char* name);

 private:
  void init(const FileMetadata& entry);
  // Writes what the ring holds; false when the disk took less.
  bool drain();
  void finish(const char* message);
  // The whole file takes its name.
  void publish();
  // Bytes the disk took; a failure throws after writeError.
  int writeToDisk(const uint8_t* bytes, int length);
  void removeFile();

  Callback* callback;
  plat::String path;
  // The folder the file lies in (none: path is used as it is) and its name
  // there.
  FileDescriptor folder;
  plat::String leaf;
  // Where the partial file is written, and its name there; none when path
  // is written directly.
  FileDescriptor partialFolder;
  plat::String partial;
  FileDescriptor fd;
  rdr::CircularInStream* ring = nullptr;
  int ringSize = 0;
  // Bytes the ring holds.
  int buffered = 0;
  uint64_t totalReceived = 0;
  uint64_t written = 0;
};

}  // namespace ft
