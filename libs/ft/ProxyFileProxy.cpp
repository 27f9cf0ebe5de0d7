#include "libs/ft/ProxyFileProxy.h"

#include <cstdlib>
#include <map>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ft/FileStream.h"
#include "libs/ft/ProxyDownloadManager.h"
#include "libs/ft/ProxyInStream.h"
#include "libs/ft/ShareProxy.h"

namespace ft::proxy {

namespace {

// File numbers count from 0 for each share proxy, whichever of its entries
// is opened and wherever it was published. An entry lives while a relay
// entry of that share does, and so while the share itself does.
struct Numbering {
  int entries = 0;
  uint32_t next = 0;
};
std::map<ShareProxy*, Numbering>& numbering() {
  static std::map<ShareProxy*, Numbering> numbers;
  return numbers;
}

}  // namespace

FileProxy::FileProxy(const FileMetadata& entry, ShareProxy* s) : ft::FileProxy(entry), share(s) {
  share->addRef();
  numbering()[share].entries++;
}

FileProxy::~FileProxy() {
  auto it = numbering().find(share);
  if (--it->second.entries == 0) numbering().erase(it);
  share->release();
}

std::unique_ptr<rdr::InStream> FileProxy::openAt(int64_t offset, rfb::Connection* dest,
                                                 ft::UploadManager* destMgr) {
  auto* source = dynamic_cast<proxy::DownloadManager*>(share->getOwner());
  if (!source) throw plat::Exception("Connection closed");
  FileId id{share->getShareId(), numbering()[share].next++};
  int ring = std::abs(FileStream::bufferSizeParam().getValue());
  return std::make_unique<InStream>(ring, dest, destMgr, source, id, name.c_str(),
                                    uint64_t(offset));
}

}  // namespace ft::proxy
