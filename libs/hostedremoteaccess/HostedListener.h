// One listening attempt at the Rendezvous service under one principal: its
// own cloud client, service discovery and native offer manager, and the
// rendezvous client over them. Deleting it stops listening and tears the
// whole assembly down, the rendezvous client first. Main thread only.
//
//   auto listener = std::make_unique<HostedListener>(joinMgr.context(), &offers, this,
//                                                    types, this);
//   listener->setAcceptor(this);
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/io/Listener.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "libs/hosted/HostedRendezvous.h"

namespace hosted {
class HostedClient;
class HostedContext;
class HostedDiscovery;
class HostedOfferCallback;
class HostedRendezvousLinkFactory;
class OfferManager;
}  // namespace hosted

namespace hostedremoteaccess {

class HostedListener : public io::Listener {
 public:
  // `refreshCallback` may be null; `links` (not owned, may be null) makes
  // the brokered connections, null: the real ones. Throws what building a
  // member throws, with the members built so far released.
  HostedListener(const plat::SharedPtr<hosted::HostedContext>& context,
                 hosted::HostedOfferCallback* offerCallback,
                 hosted::HostedRendezvousCallback* callback, uint32_t allowedTypes,
                 hosted::HostedRendezvousRefreshCallback* refreshCallback,
                 hosted::HostedRendezvousLinkFactory* links = nullptr);
  ~HostedListener() override;
  HostedListener(const HostedListener&) = delete;
  HostedListener& operator=(const HostedListener&) = delete;

  void setAcceptor(io::IoAcceptor* acceptor) override;

  // What the rendezvous client was created with.
  uint32_t allowedTypes() const noexcept { return allowedTypes_; }
  hosted::HostedRendezvous& rendezvous() noexcept { return *rendezvous_; }
  const plat::SharedPtr<hosted::HostedClient>& client() const noexcept { return client_; }
  const plat::SharedPtr<hosted::HostedDiscovery>& discovery() const noexcept { return discovery_; }
  const plat::SharedPtr<hosted::OfferManager>& offerManager() const noexcept {
    return offerManager_;
  }

 private:
  uint32_t allowedTypes_;
  // Declared in build order, so that they go in reverse.
  plat::SharedPtr<hosted::HostedClient> client_;
  plat::SharedPtr<hosted::HostedDiscovery> discovery_;
  plat::SharedPtr<hosted::OfferManager> offerManager_;
  std::unique_ptr<hosted::HostedRendezvous> rendezvous_;
};

}  // namespace hostedremoteaccess
