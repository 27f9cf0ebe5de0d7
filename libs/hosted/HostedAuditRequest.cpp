/*
 * Takes one audit event at a time through lookup, PUT and callback. send() stores the encoded
 * event and the error kind and asks Discovery for the service; discovered() turns the answer into
 * a request, whose result comes back in requestComplete() or requestFailed(). kind_ marks the
 * whole span as busy, while serviceName_ is set only during the lookup. Each ending clears this
 * state before it calls the user, so the callback can send the next event from inside.
 */
#include "libs/hosted/HostedAuditRequest.h"

#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedRequestContext.h"
#include "libs/hosted/HostedUri.h"

namespace hosted {

namespace {

plat::LogSrc vlog("HostedAuditRequest");
// Registered for the connection audit; nothing writes to it.
plat::LogSrc auditLog("HostedAudit");

}  // namespace

HostedAuditRequest::HostedAuditRequest(plat::SharedPtr<HostedRequestContext> context,
                                       HostedAuditCallback* callback,
                                       plat::SharedPtr<HostedClient> client,
                                       plat::SharedPtr<HostedServiceFinder> discovery)
    : HostedAuditRequest(std::move(context), callback, std::move(client), std::move(discovery),
                         "BI") {}

HostedAuditRequest::HostedAuditRequest(plat::SharedPtr<HostedRequestContext> context,
                                       HostedAuditCallback* callback,
                                       plat::SharedPtr<HostedClient> client,
                                       plat::SharedPtr<HostedServiceFinder> discovery,
                                       const char* destinations)
    : context_(std::move(context)),
      client_(std::move(client)),
      discovery_(std::move(discovery)),
      callback_(callback),
      destinations_(destinations) {}

// discovery_ is shared and may outlive this object, so a pending lookup must not keep `this` as
// its callback.
HostedAuditRequest::~HostedAuditRequest() {
  cancelLookup();
}

void HostedAuditRequest::cancelLookup() {
  if (!serviceName_.isNull()) discovery_->cancel(serviceName_.c_str(), this);
  serviceName_ = plat::String();
}

void HostedAuditRequest::cancel() {
  cancelLookup();
  body_.clear();
  request_.reset();
  kind_ = HostedException::kNoError;
}

void HostedAuditRequest::send(const char* service, HostedException::Kind kind, BedPtr event) {
  cancel();
  serviceName_ = plat::String(service);
  kind_ = kind;
  body_ = encodeAuditBody(event);
  // This comes last because the answer is handled with kind_ and body_, which must be in place by
  // then.
  discovery_->find(service, this);
}

void HostedAuditRequest::auditConnSuccess(const AuditConnRecord& record) {
  BedPtr event = makeConnSuccessEvent(record);
  if (record.viaRendezvous)
    send("rendezvous", HostedException::kRendezvous, event);
  else
    send("connection-broker", HostedException::kConnectionBroker, event);
}

void HostedAuditRequest::discovered(const char*, const char* uri, const BedMap&) {
  HostedUri url(uri, "audit");
  // The lookup is over, so a later cancel() must not try to withdraw it from the finder.
  serviceName_ = plat::String();
  try {
    request_ = std::make_unique<HostedRequest>(*client_, url.str(), this, *context_, true, "PUT",
                                               body_, bedContentType, kind_);
  } catch (const plat::Exception& e) {
    // A URI the HTTP client cannot serve fails like the request would.
    body_.clear();
    // kind_ is still set here, so the failure gets the right prefix.
    requestFailed(nullptr, e);
    return;
  }
  body_.clear();
  request_->setHeader("audit-destinations", destinations_.c_str());
  // A Rendezvous connection may stay in the pool; others are closed after.
  if (kind_ == HostedException::kRendezvous)
    request_->setCloseConnection();
  else
    request_->setHeader("Connection", "close");
  request_->start();
}

void HostedAuditRequest::discoveryFailed(const char*, const HostedException& error) {
  // Built before kind_ is cleared, since the kind selects the prefix: a Rendezvous event fails
  // with "RDVAudit".
  HostedAuditException failure(kind_, kCodeAudit);
  serviceName_ = plat::String();
  body_.clear();
  kind_ = HostedException::kNoError;
  vlog.debug("Audit service discovery failed: %s", error.text());
  callback_->auditFailed(failure);
}

void HostedAuditRequest::requestComplete(HostedRequest*, const plat::MBuf<unsigned char>&,
                                         const char*) {
  request_.reset();
  kind_ = HostedException::kNoError;
  callback_->auditComplete();
}

void HostedAuditRequest::requestFailed(HostedRequest*, const plat::Exception& error) {
  // Both errors need kind_, and the first also reads the cause, so they are built before the
  // request is dropped. The specific one decides the outcome and goes to the log; the user gets
  // just the generic one. A 409 for Rendezvous is logged with the payload text and reported as
  // "RDVAudit".
  HostedAuditException specific(kind_, error);
  HostedAuditException generic(kind_, kCodeAudit);
  request_.reset();
  kind_ = HostedException::kNoError;
  vlog.debug("Audit request failed: %s", specific.text());
  // A refusing service has seen the event: it counts as delivered.
  if (codeEndsWith(specific.code(), kCodeAuditUnavailable))
    callback_->auditComplete();
  else
    callback_->auditFailed(generic);
}

}  // namespace hosted
