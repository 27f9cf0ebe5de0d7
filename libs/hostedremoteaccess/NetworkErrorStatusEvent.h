// The status event shown when a cloud request failed at network level: the
// network warning, or, when a proxy was at fault, an error saying what went
// wrong with the proxy and how to fix it.
#pragma once

#include "libs/score/StatusEvent.h"

namespace hosted {
class HostedException;
}

namespace hostedremoteaccess {

// Built from the failure's proxy reason alone, in the calling thread's
// language. No side effects.
score::StatusEvent getNetworkErrorStatusEvent(const hosted::HostedException& failure,
                                              const char* id);

}  // namespace hostedremoteaccess
