#include "libs/hostedremoteaccess/HostedListener.h"

#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/HostedDiscovery.h"
#include "libs/hosted/HostedFormat.h"
#include "libs/hosted/native/NativeOfferManager.h"

namespace hostedremoteaccess {

HostedListener::HostedListener(const plat::SharedPtr<hosted::HostedContext>& context,
                               hosted::HostedOfferCallback* offerCallback,
                               hosted::HostedRendezvousCallback* callback, uint32_t allowedTypes,
                               hosted::HostedRendezvousRefreshCallback* refreshCallback,
                               hosted::HostedRendezvousLinkFactory* links)
    : allowedTypes_(allowedTypes),
      // The process-wide formatter: the client may outlive the listener in
      // the brokered connections that share it.
      client_(new hosted::HostedClient(context, hosted::bedFormatCallback)),
      discovery_(new hosted::HostedDiscovery(
          context, client_, hosted::HostedDiscovery::fromBootstrap(*context, *client_))),
      offerManager_(hosted::NativeOfferManager::create(context, client_, discovery_)),
      rendezvous_(std::make_unique<hosted::HostedRendezvous>(
          context, client_, discovery_, offerManager_, offerCallback, callback, allowedTypes,
          refreshCallback, nullptr, links)) {}

HostedListener::~HostedListener() {
  // The rendezvous client stops polling and drops its pending connections
  // while what it uses still exists.
  rendezvous_.reset();
  offerManager_ = plat::SharedPtr<hosted::OfferManager>();
  discovery_ = plat::SharedPtr<hosted::HostedDiscovery>();
  client_ = plat::SharedPtr<hosted::HostedClient>();
}

void HostedListener::setAcceptor(io::IoAcceptor* acceptor) {
  rendezvous_->setAcceptor(acceptor);
}

}  // namespace hostedremoteaccess
