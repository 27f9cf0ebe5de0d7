// The error of an audit event that was not delivered. Its code carries the
// service's prefix: "RDV" for the Rendezvous kind, "CB" for any other.
#pragma once

#include "libs/hosted/HostedException.h"

namespace hosted {

extern const char* const kCodeAudit;             // "Audit"
extern const char* const kCodeAuditUnavailable;  // "AuditUnavailable"
extern const char* const kCodeAuditPayloadSize;  // "AuditPayloadSize"

class HostedAuditException : public HostedException {
 public:
  // The code is the prefix and `code`, cut to 31 bytes; the detail follows
  // from how it ends.
  HostedAuditException(Kind kind, const char* code);
  // Like HostedException's from a cause, but an HTTP 503 becomes
  // "AuditUnavailable" and a 409 "AuditPayloadSize".
  HostedAuditException(Kind kind, const plat::Exception& cause);
};

// Whether `code` ends with `suffix`.
bool codeEndsWith(const char* code, const char* suffix);

}  // namespace hosted
