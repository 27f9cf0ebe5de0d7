// One file of a share on the sending side: its entry and a way to read it.
#pragma once

#include <cstdint>
#include <memory>

#include "libs/ft/FileMetadata.h"

namespace rdr {
class InStream;
}
namespace rfb {
class Connection;
}

namespace ft {

class UploadManager;

class FileProxy : public FileMetadata {
 public:
  FileProxy() = default;
  // Described as a copy of `entry`.
  explicit FileProxy(const FileMetadata& entry) : FileMetadata(entry) {}

  // The file's bytes from offset on, for a request from `dest`, served by
  // `destMgr`.
  virtual std::unique_ptr<rdr::InStream> openAt(int64_t offset, rfb::Connection* dest,
                                                UploadManager* destMgr) = 0;
};

}  // namespace ft
