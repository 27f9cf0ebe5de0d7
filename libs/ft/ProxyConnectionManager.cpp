/*
 * Passes finished shares from one extension to the others. uploads holds a counted manager for
 * each extension, and advertiseShare() and withdrawShare() go through the managers of the
 * extensions other than the source. targets narrows which connections a source's shares may reach,
 * and admits() applies it when a share is published.
 */
#include "libs/ft/ProxyConnectionManager.h"

#include <cstring>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/rfb/Connection.h"
#include "libs/ft/ProxyDownloadManager.h"
#include "libs/ft/ProxyUploadManager.h"
#include "libs/ft/ShareProxy.h"

namespace ft::proxy {

namespace {

plat::LogSrc mgrLog("ProxyConnMgr");

// Null and empty count as the same text on both sides.
bool sameText(const plat::String& a, const char* b) {
  return std::strcmp(a.isNull() ? "" : a.c_str(), b ? b : "") == 0;
}

}  // namespace

ConnectionManager::ConnectionManager() = default;

ConnectionManager::~ConnectionManager() = default;

ft::UploadManager* ConnectionManager::getUploadManager(Extension* ext, rfb::Connection*) {
  Uploads& u = uploads[ext];
  if (!u.manager) u.manager = std::make_unique<UploadManager>(ext);
  // Each call takes a reference that one releaseManagers() call must give back.
  u.refs++;
  return u.manager.get();
}

ft::DownloadManager* ConnectionManager::createDownloadManager(Extension* ext,
                                                              rfb::Connection* conn) {
  return new DownloadManager(ext, conn, this);
}

void ConnectionManager::releaseManagers(ft::UploadManager* up, ft::DownloadManager* down) {
  if (down) {
    WithdrawShareCallback withdraw(this);
    // The shares are withdrawn before the delete because withdrawShare() still uses the manager as
    // the key of its publications and asks it for its extension.
    down->getExtension()->forEachShare(down, withdraw);
    delete down;
  }
  if (!up) return;
  for (auto it = uploads.begin(); it != uploads.end(); ++it) {
    if (it->second.manager.get() != up) continue;
    // With two connections on one extension, the first release leaves refs at 1; the second
    // reaches 0, and erasing the entry destroys the manager.
    if (--it->second.refs == 0) uploads.erase(it);
    return;
  }
  mgrLog.error("No record of UploadManager!");
}

void ConnectionManager::advertiseShare(ShareProxy* share, Extension* source) {
  // The keys are copied and looked up again below, so a publish() that changes uploads cannot
  // invalidate the loop.
  std::vector<Extension*> dests;
  for (auto& [ext, u] : uploads)
    if (ext != source) dests.push_back(ext);
  for (Extension* dest : dests) {
    auto it = uploads.find(dest);
    if (it == uploads.end()) continue;
    it->second.manager->publish(
        share, [this, source, dest](rfb::Connection* conn) { return admits(source, dest, conn); });
  }
}

void ConnectionManager::withdrawShare(uint32_t share, ft::DownloadManager* source) {
  std::vector<UploadManager*> managers;
  for (auto& [ext, u] : uploads)
    if (ext != source->getExtension()) managers.push_back(u.manager.get());
  for (UploadManager* up : managers) {
    // An exception from one manager is logged and the remaining managers still withdraw their
    // copies.
    try {
      uint32_t seq = up->publication(source, share);
      if (!seq) continue;
      // seq was read first, because the record that maps the share to it is dropped here while the
      // connections still need the number.
      up->forgetPublication(source, share);
      up->getExtension()->forEachConnectionOf(
          up, [up, seq](rfb::Connection* conn) { up->withdrawShare(conn, seq); });
    } catch (plat::Exception& e) {
      mgrLog.debug("withdawShare: %s", e.str());
    }
  }
}

void ConnectionManager::setShareTarget(Extension* source, const char* peerEndpoint,
                                       const char* localEndpoint) {
  bool all = (!peerEndpoint || !*peerEndpoint) && (!localEndpoint || !*localEndpoint);
  if (all) {
    targets.erase(source);
    return;
  }
  targets[source] = Target{plat::String(peerEndpoint ? peerEndpoint : ""),
                           plat::String(localEndpoint ? localEndpoint : "")};
}

bool ConnectionManager::admits(Extension* source, Extension* dest, rfb::Connection* conn) const {
  // A connection that may not share would never answer, and so would hold
  // the share for good.
  if (!dest->isAllowed(conn)) return false;
  // Without a target every allowed connection is admitted. With one, both endpoints must match: a
  // side left empty matches only a transport that reports none, and a connection without a
  // transport is refused.
  auto it = targets.find(source);
  if (it == targets.end()) return true;
  io::Io* t = conn->getIo();
  return t && sameText(it->second.peer, t->peerEndpoint()) &&
         sameText(it->second.local, t->myEndpoint());
}

void WithdrawShareCallback::apply(ShareProxy* share) {
  // A share without an owner is skipped, since its publications are looked up by owner.
  if (share->getOwner()) mgr->withdrawShare(share->getShareId(), share->getOwner());
}

}  // namespace ft::proxy
