/*
 * Republishes a share from one side under a number of this manager's own and remembers which
 * source and share number it came from. publish() makes the entry; it goes when it is forgotten,
 * when the last holder releases the share, or when a withdrawal leaves no holder. Releases travel
 * back to the source, and a destination's failure text is left with the relay stream.
 */
#include "libs/ft/ProxyUploadManager.h"

#include <memory>

#include "kqcore/base/plat/LogSrc.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/Extension.h"
#include "libs/ft/ProxyFileProxy.h"
#include "libs/ft/ProxyInStream.h"
#include "libs/ft/ShareProxy.h"

namespace ft::proxy {

UploadManager::UploadManager(Extension* e) : ft::UploadManager(e) {}

UploadManager::~UploadManager() = default;

uint32_t UploadManager::publish(ShareProxy* share, const ConnFilter& filter) {
  uint32_t seq = newShare(0, share->getShareFlags());
  for (const plat::SharedPtr<FileMetadata>& entry : *share)
    addFile(std::make_unique<FileProxy>(*entry, share));
  shareComplete();
  publications[Source(share->getOwner(), share->getShareId())] = seq;
  ext->forEachConnectionOf(this, [&](rfb::Connection* conn) {
    if (filter(conn)) startAdvertising(conn);
  });
  return seq;
}

uint32_t UploadManager::publication(ft::DownloadManager* source, uint32_t share) const {
  auto it = publications.find(Source(source, share));
  // 0 stands for "not published".
  return it == publications.end() ? 0 : it->second;
}

void UploadManager::forgetPublication(ft::DownloadManager* source, uint32_t share) {
  publications.erase(Source(source, share));
}

void UploadManager::destinationFailed(rfb::Connection* conn, const FileId& id, const char* text) {
  Transfer* t = findTransfer(conn, id);
  // A transfer without an open input has no relay to take the text.
  if (!t || !t->input) return;
  if (auto* relay = dynamic_cast<InStream*>(t->input.get())) relay->setDestinationFailure(text);
}

void noteDestinationFailure(Extension* ext, rfb::Connection* conn, const FileId& id,
                            const char* text) {
  if (!ext->hasConnection(conn) || !text || !*text) return;
  if (auto* up = dynamic_cast<UploadManager*>(ext->getUploadManager(conn)))
    up->destinationFailed(conn, id, text);
}

bool UploadManager::deliversBeforeWithdrawal(const Transfer& t) const {
  auto* relay = dynamic_cast<const InStream*>(t.input.get());
  // Only a relay whose source sent everything qualifies; after a failed or unfinished one the
  // withdrawal need not wait.
  return relay && relay->isComplete();
}

bool UploadManager::releaseShare(rfb::Connection* conn, uint32_t seq) {
  if (!ft::UploadManager::releaseShare(conn, seq)) return false;
  for (auto it = publications.begin(); it != publications.end(); ++it) {
    if (it->second != seq) continue;
    ft::DownloadManager* source = it->first.first;
    uint32_t share = it->first.second;
    // Erasing invalidates `it`, so source and share are copied out first and the loop ends at the
    // break.
    publications.erase(it);
    if (source) {
      source->addPendingRelease(share);
      try {
        source->writePendingReleases();
      } catch (plat::Exception&) {
        // The release stays queued for the source's next writing pass.
      }
    }
    break;
  }
  return true;
}

void UploadManager::withdrawShare(rfb::Connection* conn, uint32_t seq) {
  // The base call comes first, because the check below needs the holders left after it.
  ft::UploadManager::withdrawShare(conn, seq);
  // Once no connection holds it, nothing will release it.
  if (shares.count(seq)) return;
  for (auto it = publications.begin(); it != publications.end(); ++it) {
    if (it->second == seq) {
      publications.erase(it);
      return;
    }
  }
}

}  // namespace ft::proxy
