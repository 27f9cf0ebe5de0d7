/*
 * Lets the base class handle each share event first, then passes it to the connection manager,
 * which updates the other extensions.
 */
#include "libs/ft/ProxyDownloadManager.h"

#include "libs/ft/Extension.h"
#include "libs/ft/ProxyConnectionManager.h"
#include "libs/ft/ShareProxy.h"

namespace ft::proxy {

DownloadManager::DownloadManager(Extension* e, rfb::Connection* c, ConnectionManager* mgr)
    : ft::DownloadManager(e, c), connMgr(mgr) {}

DownloadManager::~DownloadManager() = default;

void DownloadManager::shareReady(uint32_t share) {
  ft::DownloadManager::shareReady(share);
  // With no current share proxy nothing is advertised; otherwise the reference obtained here is
  // given back after publishing.
  if (ShareProxy* proxy = ext->getCurrentShareProxy()) {
    connMgr->advertiseShare(proxy, ext);
    proxy->release();
  }
}

void DownloadManager::shareWithdrawn(uint32_t share) {
  ft::DownloadManager::shareWithdrawn(share);
  connMgr->withdrawShare(share, this);
}

void DownloadManager::failStream(const FileId& id, const char* why) {
  sinkFailed(id, why);
  finishStream(id, why);
  writePendingAborts();
}

}  // namespace ft::proxy
