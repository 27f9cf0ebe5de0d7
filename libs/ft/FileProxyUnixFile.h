// A local file of a share.
#pragma once

#include "kqcore/base/plat/String.h"
#include "libs/ft/FileProxy.h"

namespace ft {

class FileProxyUnixFile : public FileProxy {
 public:
  // The entry `name` described from the file at path.
  FileProxyUnixFile(const char* path, const char* name);
  std::unique_ptr<rdr::InStream> openAt(int64_t offset, rfb::Connection* dest,
                                        UploadManager* destMgr) override;
  const char* getPath() const noexcept { return path.c_str(); }

 private:
  plat::String path;
};

}  // namespace ft
