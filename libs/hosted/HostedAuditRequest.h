// Delivery of audit events: the service that takes them is found through
// Discovery, and each event goes out as one PUT to its "audit" path. There is
// no retry; the user decides what a failure means.
//
//   hosted::HostedAuditRequest audit(context, this, client, discovery);
//   audit.auditConnSuccess(record);   // later: auditComplete or auditFailed
#pragma once

#include <memory>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/hosted/AuditEvent.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedAuditException.h"
#include "libs/hosted/HostedDiscoveryCallback.h"
#include "libs/hosted/HostedRequest.h"

namespace hosted {

class HostedClient;
class HostedRequestContext;

class HostedAuditCallback {
 public:
  // The event was accepted, or must be treated as accepted.
  virtual void auditComplete() = 0;
  virtual void auditFailed(const HostedException& error) = 0;
  virtual ~HostedAuditCallback() = default;
};

class HostedAuditRequest : public HostedRequestCallback, public HostedDiscoveryCallback {
 public:
  // The connection audit of a brokered connection (destinations "BI").
  HostedAuditRequest(plat::SharedPtr<HostedRequestContext> context, HostedAuditCallback* callback,
                     plat::SharedPtr<HostedClient> client,
                     plat::SharedPtr<HostedServiceFinder> discovery);
  // `destinations` is the "audit-destinations" header of every event.
  HostedAuditRequest(plat::SharedPtr<HostedRequestContext> context, HostedAuditCallback* callback,
                     plat::SharedPtr<HostedClient> client,
                     plat::SharedPtr<HostedServiceFinder> discovery, const char* destinations);
  ~HostedAuditRequest() override;

  // Starts the delivery of one event to `service`; every error reported for
  // it has `kind`. Abandons an event still in progress without a callback.
  void send(const char* service, HostedException::Kind kind, BedPtr event);
  // Builds "conn-success-v1" and sends it to "rendezvous" (kind Rendezvous)
  // or "connection-broker" (kind Connection-Broker).
  void auditConnSuccess(const AuditConnRecord& record);
  // Abandons the event in progress without a callback.
  void cancel();

  // Whether an event is in progress.
  bool busy() const noexcept { return kind_ != HostedException::kNoError; }

  // HostedRequestCallback
  void requestComplete(HostedRequest* request, const plat::MBuf<unsigned char>& body,
                       const char* contentType) override;
  void requestFailed(HostedRequest* request, const plat::Exception& error) override;

  // HostedDiscoveryCallback
  void discovered(const char* service, const char* uri, const BedMap& reply) override;
  void discoveryFailed(const char* service, const HostedException& error) override;

 private:
  void cancelLookup();

  plat::SharedPtr<HostedRequestContext> context_;
  plat::SharedPtr<HostedClient> client_;
  plat::SharedPtr<HostedServiceFinder> discovery_;
  // The service whose lookup is outstanding, null when none.
  plat::String serviceName_;
  // The encoded event while the lookup runs.
  plat::MBuf<unsigned char> body_;
  HostedException::Kind kind_ = HostedException::kNoError;
  std::unique_ptr<HostedRequest> request_;
  HostedAuditCallback* callback_;
  plat::String destinations_;
};

}  // namespace hosted
