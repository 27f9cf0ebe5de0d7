// The session log: each report on a connection's life becomes an event that
// waits in a queue and goes to the cloud with the audit destination "CAPS".
// One event is with the audit sender at a time, in the order reported; a
// failed one is reported to the owner and dropped, never retried.
#pragma once

#include <deque>

#include "kqcore/base/plat/SharedPtr.h"
#include "libs/hosted/AuditEvent.h"
#include "libs/hosted/HostedAuditRequest.h"

namespace hosted {

class HostedSessionLog : public HostedAuditCallback {
 public:
  using ConnRecord = SessionLogRecord;

  // `owner` hears the outcome of every event, in queue order.
  HostedSessionLog(plat::SharedPtr<HostedRequestContext> context, HostedAuditCallback* owner,
                   plat::SharedPtr<HostedClient> client,
                   plat::SharedPtr<HostedServiceFinder> discovery);
  // Drops the queued events without telling the owner.
  ~HostedSessionLog() override;

  // Each queues its event and returns at once.
  void connectionAuthenticationSuccess(const ConnRecord& record);
  void connectionAuthenticationFail(const ConnRecord& record);
  void connectionEnd(const ConnRecord& record);
  void connectionFail(const ConnRecord& record);

  // Events not yet answered, the one being delivered included.
  size_t pending() const noexcept { return queue_.size(); }

  // HostedAuditCallback: outcomes of the front event.
  void auditComplete() override;
  void auditFailed(const HostedException& error) override;

 private:
  struct Entry {
    bool viaRendezvous;
    BedPtr event;
  };

  void sendSessionLogEvent(const char* eventName, const ConnRecord& record);
  void deliverFront();

  std::deque<Entry> queue_;
  HostedAuditCallback* owner_;
  HostedAuditRequest audit_;
};

}  // namespace hosted
