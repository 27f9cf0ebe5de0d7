/*
 * Builds audit errors in two ways. Given a code, it adds the prefix, cuts the result to the code
 * buffer and picks the detail by how the cut text ends. Given a cause, it lets HostedException
 * derive the code and swaps just two HTTP errors for audit codes.
 */
#include "libs/hosted/HostedAuditException.h"

#include <cstdio>
#include <cstring>

namespace hosted {

const char* const kCodeAudit = "Audit";
const char* const kCodeAuditUnavailable = "AuditUnavailable";
const char* const kCodeAuditPayloadSize = "AuditPayloadSize";

namespace {

struct Code {
  explicit Code(HostedException::Kind kind, const char* code) {
    std::snprintf(text, sizeof text, "%s%s", kind == HostedException::kRendezvous ? "RDV" : "CB",
                  code ? code : "");
  }
  char text[HostedException::kCodeSize];
};

const char* detailFor(const char* code) {
  if (codeEndsWith(code, kCodeAuditUnavailable)) return "The audit service refused the event";
  if (codeEndsWith(code, kCodeAuditPayloadSize)) return "The audit event payload is too large";
  if (codeEndsWith(code, kCodeAudit)) return "The event could not be stored";
  return nullptr;
}

// Returning a HostedAuditException as its base loses no data, since the class adds no fields.
HostedException fromCause(HostedException::Kind kind, const plat::Exception& cause) {
  HostedException e(kind, cause, nullptr);
  if (std::strcmp(e.code(), "HTTPServiceUnavailable") == 0)
    return HostedAuditException(kind, kCodeAuditUnavailable);
  if (std::strcmp(e.code(), "HTTPConflict") == 0)
    return HostedAuditException(kind, kCodeAuditPayloadSize);
  return e;
}

}  // namespace

bool codeEndsWith(const char* code, const char* suffix) {
  size_t n = std::strlen(code), m = std::strlen(suffix);
  // The length test must come first, or the pointer would start before `code`. For "CBAudit" and
  // "Audit", n is 7 and m is 5, so bytes 2 to 6 are compared.
  return n >= m && std::memcmp(code + n - m, suffix, m) == 0;
}

HostedAuditException::HostedAuditException(Kind kind, const char* code)
    : HostedException(kind, Code(kind, code).text, detailFor(Code(kind, code).text)) {}

HostedAuditException::HostedAuditException(Kind kind, const plat::Exception& cause)
    : HostedException(fromCause(kind, cause)) {}

}  // namespace hosted
