/*
 * Holds a copy of a finished listing for as long as someone has a reference to it. The constructor
 * copies the entries and takes over their share of the listing budget; the last release() runs the
 * destructor, which tells the source unless the proxy was orphaned, leaves the extension and
 * returns the budget. One mutex guards the counts of all proxies.
 */
#include "libs/ft/ShareProxy.h"

#include <cstring>
#include <string>

#include "kqcore/base/loc/QuantityFormat.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/Extension.h"
#include "libs/ft/FileMetadata.h"
#include "libs/ft/FtText.h"
#include "libs/ft/ListingBudget.h"

namespace ft {

namespace {

plat::LogSrc shareLog("ShareProxy");

// Reference counts of every share proxy.
plat::Mutex& refLock() {
  static plat::Mutex m;
  return m;
}

// Makes the mutex during static initialisation, ahead of its first use by a proxy.
[[maybe_unused]] const bool lockMade = (refLock(), true);

// The first path component of a name.
std::string topLevel(const char* name) {
  const char* slash = strchr(name, '/');
  // A slash in first place does not split: "docs/a.txt" gives "docs", "/a" stays whole.
  return slash && slash != name ? std::string(name, size_t(slash - name)) : std::string(name);
}

}  // namespace

ShareProxy::ShareProxy(DownloadManager* mgr) : owner(mgr), ext(nullptr), shareFlags(0), shareId(0) {
  PLAT_ASSERT_THROW(mgr);
  ext = mgr->getExtension();
  shareFlags = mgr->getShareFlags();
  shareId = mgr->getShareId();
  reserve(mgr->getListing().size());
  for (const auto& e : mgr->getListing())
    push_back(plat::SharedPtr<FileMetadata>(new FileMetadata(*e)));
  budgetBytes = mgr->handOverCopyBytes();
}

ShareProxy::~ShareProxy() {
  if (owner) {
    // A destructor must not let an exception out, so a failed write is logged and the clean-up
    // below still runs.
    try {
      owner->addPendingRelease(shareId);
      owner->writePendingReleases();
    } catch (plat::Exception& e) {
      shareLog.error("Error while releasing share: %s", e.str());
    }
  }
  ext->removeShareProxy(this);
  ListingBudget::give(budgetBytes);
}

void ShareProxy::addRef() {
  plat::Lock l(refLock());
  refCount++;
}

void ShareProxy::release() {
  bool last;
  {
    plat::Lock l(refLock());
    last = --refCount == 0;
  }
  // Deleted after the lock is freed, because the destructor writes to the source and should not
  // hold up other proxies meanwhile.
  if (last) delete this;
}

// Built once and kept, so the pointer stays valid as long as the proxy does. Folders add no file
// to the count: "docs", "docs/a.txt" and "docs/b.txt" give "docs" with 2 files.
const char* ShareProxy::describe() {
  if (!description.isNull()) return description.c_str();
  uint64_t total = 0;
  unsigned files = 0;
  for (const auto& e : *this) {
    total += e->size;
    if (!(e->flags & FileMetadata::kDirectory)) files++;
  }
  plat::String sizeText = loc::formatByteSize(total);
  if (size() == 1) {
    description = plat::String::format("%s (%s)", front()->name.c_str(), sizeText.c_str());
    return description.c_str();
  }
  std::string top = empty() ? std::string() : topLevel(front()->name.c_str());
  for (const auto& e : *this)
    if (topLevel(e->name.c_str()) != top) {
      top = ftText("ft_shareproxy_multiple_toplevel_files", "multiple files");
      break;
    }
  plat::String count = ftTextPlural("ft_shareproxy_num_files", files, "%D file", "%D files");
  description = plat::String::format("%s (%s, %s)", top.c_str(), sizeText.c_str(), count.c_str());
  return description.c_str();
}

}  // namespace ft
