// The audit events the server reports to its cloud: a sequence of maps, each
// {"any/name": name, "any/value": value}, sent as {"any/parameters": event}.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "libs/hosted/Bed.h"

namespace hosted {

// An established brokered connection (filled by the caller, read only
// during the call).
struct AuditConnRecord {
  // This end registered with the Rendezvous service (else it connected
  // through the connection broker).
  bool viaRendezvous = false;
  // One HostedConnType bit.
  int connType = 0;
  // Hash of the connection's shared secret.
  const plat::MBuf<unsigned char>* sharedSecretDigest = nullptr;
  const char* rnsPrincipal = nullptr;
  const char* cnnPrincipal = nullptr;
  // The relay session carrying the connection; no data when there is none.
  const plat::MBuf<unsigned char>* relaySessionId = nullptr;
};

// A connection's life reported to the session log (filled by the caller,
// read only during the call).
struct SessionLogRecord {
  // Sent to "rendezvous" (else "connection-broker").
  bool viaRendezvous = true;
  // The HostedConnType path the connection took; 0 when not brokered.
  int connType = 0;
  // Made through a one-time code.
  bool vessin = false;
  // Byte-wise order of names; a null value is an absent attribute.
  plat::StringMap attributes;
};

// Appends {"any/name": name, "any/value": value}.
void appendAuditAttribute(BedSeq& event, const char* name, const char* value);

// The event "conn-success-v1". A connection type that is not one bit is a
// programming error.
BedPtr makeConnSuccessEvent(const AuditConnRecord& record);

// "peer_to_peer_connection", "data_relay_connection" or "direct_connection",
// then "_Vessin" for a connection made through a one-time code.
plat::String sessionLogConnectionType(int connType, bool vessin);

// The session-log event `eventName` ("connection_end" ...): the record's
// attributes with "eventType" and "connectionType" set, in name order, null
// values left out.
BedPtr makeSessionLogEvent(const char* eventName, const SessionLogRecord& record);

// The encoded request body {"any/parameters": event}.
plat::MBuf<unsigned char> encodeAuditBody(const BedPtr& event);

}  // namespace hosted
