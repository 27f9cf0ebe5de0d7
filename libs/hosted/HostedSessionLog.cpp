/*
 * Each report is built into an event and pushed on queue_, and deliverFront() hands the front
 * event to audit_ under the service its viaRendezvous flag names. The entry stays at the front
 * while its request runs and is popped only in auditComplete() or auditFailed(), which then tell
 * the owner and start the next one. Front of queue and running request therefore belong together,
 * and pending() counts both waiting and running events.
 */
#include "libs/hosted/HostedSessionLog.h"

#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedRequestContext.h"

namespace hosted {

namespace {

plat::LogSrc vlog("HostedSessionLog");

}  // namespace

HostedSessionLog::HostedSessionLog(plat::SharedPtr<HostedRequestContext> context,
                                   HostedAuditCallback* owner, plat::SharedPtr<HostedClient> client,
                                   plat::SharedPtr<HostedServiceFinder> discovery)
    : owner_(owner),
      audit_(std::move(context), this, std::move(client), std::move(discovery), "CAPS") {}

HostedSessionLog::~HostedSessionLog() {
  queue_.clear();
  audit_.cancel();
}

void HostedSessionLog::connectionAuthenticationSuccess(const ConnRecord& record) {
  sendSessionLogEvent("connection_authentication_success", record);
}

void HostedSessionLog::connectionAuthenticationFail(const ConnRecord& record) {
  sendSessionLogEvent("connection_authentication_fail", record);
}

void HostedSessionLog::connectionEnd(const ConnRecord& record) {
  sendSessionLogEvent("connection_end", record);
}

void HostedSessionLog::connectionFail(const ConnRecord& record) {
  sendSessionLogEvent("connection_fail", record);
}

void HostedSessionLog::sendSessionLogEvent(const char* eventName, const ConnRecord& record) {
  if (vlog.enabled(plat::LogSrc::kDebug)) {
    vlog.debug("sendSessionLogEvent(%s)", eventName);
    vlog.debug("  conn=%s", sessionLogConnectionType(record.connType, record.vessin).c_str());
    for (const auto& [name, value] : record.attributes)
      vlog.debug("  %s=%s", name.c_str(), value.isNull() ? "(null)" : value.c_str());
  }
  queue_.push_back({record.viaRendezvous, makeSessionLogEvent(eventName, record)});
  // A size of 1 after the push means nothing was waiting or running, so this event starts at once.
  // With size 2 or more, the callbacks reach it in turn.
  if (queue_.size() == 1) deliverFront();
}

void HostedSessionLog::deliverFront() {
  const Entry& front = queue_.front();
  if (front.viaRendezvous)
    audit_.send("rendezvous", HostedException::kRendezvous, front.event);
  else
    audit_.send("connection-broker", HostedException::kConnectionBroker, front.event);
}

void HostedSessionLog::auditComplete() {
  // Popped before the owner is told, so an event the owner reports from inside its callback can
  // find the queue empty and go out at once.
  queue_.pop_front();
  owner_->auditComplete();
  // The owner may have reported an event from inside, which went out then.
  if (!queue_.empty() && !audit_.busy()) deliverFront();
}

void HostedSessionLog::auditFailed(const HostedException& error) {
  queue_.pop_front();
  owner_->auditFailed(error);
  if (!queue_.empty() && !audit_.busy()) deliverFront();
}

}  // namespace hosted
