// A share that a download manager has fully listed: a reference-counted
// copy of its listing that can be published elsewhere and that releases the
// share at its source when the last reference goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"

namespace ft {

class DownloadManager;
class Extension;
class FileMetadata;

class ShareProxy : public std::vector<plat::SharedPtr<FileMetadata>> {
 public:
  explicit ShareProxy(DownloadManager* owner);
  ShareProxy(const ShareProxy&) = delete;
  ShareProxy& operator=(const ShareProxy&) = delete;

  void addRef();
  // The last one destroys the proxy.
  void release();
  // "name (size)" or "folder (size, N files)".
  const char* describe();

  // Null once orphaned.
  DownloadManager* getOwner() const noexcept { return owner; }
  void orphan() noexcept { owner = nullptr; }
  Extension* getExtension() const noexcept { return ext; }
  uint32_t getShareFlags() const noexcept { return shareFlags; }
  uint32_t getShareId() const noexcept { return shareId; }

 protected:
  // Through release() only.
  virtual ~ShareProxy();

 private:
  DownloadManager* owner;
  Extension* ext;
  uint32_t shareFlags;
  uint32_t shareId;
  int refCount = 1;
  plat::String description;
  // Its copy's part of the process's listing budget.
  size_t budgetBytes = 0;
};

}  // namespace ft
