/*
 * Carries the results of a brokered offer exchange into the client's options.
 */
#include "tools/v5client/CloudOptions.h"

#include <algorithm>
#include <iterator>

namespace v5client {

void useCloudPeer(const refviewer::CloudPeer& peer, ClientOptions& options) {
  options.ownPsk = peer.ownPsk();
  options.serverPsk = peer.serverPsk();
  options.serverKeySha256 = peer.serverKeySha256();
  options.viewerKey = peer.viewerKey();
  bool anyPsk = std::any_of(options.suites.begin(), options.suites.end(), [](uint16_t id) {
    const SuiteInfo* s = findSuite(id);
    return s && s->psk;
  });
  // One known PSK suite is enough to keep the caller's list whole; unknown ids do not count.
  if (!anyPsk) options.suites.assign(std::begin(kCloudSuites), std::end(kCloudSuites));
}

}  // namespace v5client
