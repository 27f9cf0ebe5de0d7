// One entry of a republished share: reading it relays the file from the
// share's source through an ft::proxy::InStream.
#pragma once

#include <cstdint>
#include <memory>

#include "libs/ft/FileProxy.h"

namespace ft {
class ShareProxy;
}

namespace ft::proxy {

class FileProxy : public ft::FileProxy {
 public:
  // Holds a reference to `share` until destroyed.
  FileProxy(const FileMetadata& entry, ShareProxy* share);
  ~FileProxy() override;

  // Throws "Connection closed" when the source has gone.
  std::unique_ptr<rdr::InStream> openAt(int64_t offset, rfb::Connection* dest,
                                        ft::UploadManager* destMgr) override;

 private:
  ShareProxy* share;
};

}  // namespace ft::proxy
