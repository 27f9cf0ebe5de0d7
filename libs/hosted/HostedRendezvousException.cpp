/*
 * Builds the rendezvous errors: the two codes defined here get a fixed English text, and a code
 * that is neither of them, or null, goes on without detail.
 */
#include "libs/hosted/HostedRendezvousException.h"

#include <cstring>

namespace hosted {

const char* const kCodeRdvDuplicatePrincipal = "RDVDuplicatePrincipal";
const char* const kCodeRdvInvalidPrincipal = "RDVInvalidPrincipal";

namespace {

const char* const kDuplicateText =
    "Stopped listening due to another listener using the same principal";
const char* const kInvalidText = "Connection attempt from an unexpected principal";

const char* detailOf(const char* code) {
  if (!code) return nullptr;
  if (std::strcmp(code, kCodeRdvDuplicatePrincipal) == 0) return kDuplicateText;
  if (std::strcmp(code, kCodeRdvInvalidPrincipal) == 0) return kInvalidText;
  return nullptr;
}

}  // namespace

HostedRendezvousException::HostedRendezvousException(const plat::Exception& cause)
    : HostedException(kRendezvous, cause, nullptr) {
  // The base must exist before code() can be asked for the cause's code. The assignment then
  // replaces the whole base part, so code and text change together.
  if (std::strcmp(code(), "HTTPConflict") == 0)
    static_cast<HostedException&>(*this) =
        HostedException(kRendezvous, kCodeRdvDuplicatePrincipal, kDuplicateText);
}

HostedRendezvousException::HostedRendezvousException(const char* code)
    : HostedException(kRendezvous, code, detailOf(code)) {}

}  // namespace hosted
