// Authentication flows: ordered alternatives, each an ordered chain of steps
// (method and back-end name). A flow without steps means no authentication.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace kqauth {

struct AuthStep {
  uint32_t method = 0;
  plat::String backend;  // may be null
};

using AuthFlow = std::vector<AuthStep>;
using SAuthFlows = std::vector<AuthFlow>;

constexpr uint32_t kAnyAuthMethod = 0xFFFFFFFF;

bool authFlowsUseMethod(const SAuthFlows& flows, uint32_t method);
// A null name matches a null back-end.
bool authFlowsUseBackend(const SAuthFlows& flows, const char* backend);
void removeFlowsUsingMethods(SAuthFlows& flows, const std::vector<uint32_t>& methods);
// Back-ends of the first steps of the non-empty flows that begin with the
// method (every non-empty flow for kAnyAuthMethod), duplicates kept.
std::vector<plat::String> firstStepBackends(const SAuthFlows& flows, uint32_t method);
plat::StringSet allBackends(const SAuthFlows& flows);
// Keeps the flows whose first step is (method, backend), without that step;
// throws the assertion "!empty()" when none is left.
void advanceFlows(SAuthFlows& flows, uint32_t method, const char* backend);
// Whether a flow's first step is (method, backend).
bool flowsBeginWith(const SAuthFlows& flows, uint32_t method, const char* backend);
// As advanceFlows for every flow whose first step has the method, whatever
// its back-end: a step passed by a verifier that stands in for the named
// ones (the guest account).
void advanceFlowsPastMethod(SAuthFlows& flows, uint32_t method);
void writeAuthFlows(rdr::OutStream& out, const SAuthFlows& flows);
void readAuthFlows(rdr::InStream& in, SAuthFlows& flows);

}  // namespace kqauth
