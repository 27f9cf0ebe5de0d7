/*
 * Queries, narrows and serialises the flow lists that steer a negotiation, keeping the flows in
 * their given order. After a passed step, the advance functions drop the flows that do not begin
 * with it and cut it from the others, so a flow that becomes empty is complete. After a failed
 * method, removeFlowsUsingMethods drops the flows that contain it at any position.
 */
#include "kqcore/libs/kqauth/SAuthFlows.h"

#include <algorithm>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace kqauth {

namespace {
// Null equals only null, and plat::strCompare is reached with two real names.
bool sameBackend(const char* a, const char* b) {
  if (!a || !b) return !a && !b;
  return plat::strCompare(a, b) == 0;
}
}  // namespace

// Looks at later steps too. kAnyAuthMethod is no wildcard here; it is compared like any other
// number.
bool authFlowsUseMethod(const SAuthFlows& flows, uint32_t method) {
  for (const AuthFlow& f : flows)
    for (const AuthStep& s : f)
      if (s.method == method) return true;
  return false;
}

bool authFlowsUseBackend(const SAuthFlows& flows, const char* backend) {
  for (const AuthFlow& f : flows)
    for (const AuthStep& s : f)
      if (sameBackend(s.backend.get(), backend)) return true;
  return false;
}

// Removing {2} drops {1 SystemAuth, 2 Radius}, although 2 is its second step, and keeps {1
// TvqAuth}. A flow without steps has nothing to match and stays.
void removeFlowsUsingMethods(SAuthFlows& flows, const std::vector<uint32_t>& methods) {
  flows.erase(std::remove_if(flows.begin(), flows.end(),
                             [&](const AuthFlow& f) {
                               return std::any_of(f.begin(), f.end(), [&](const AuthStep& s) {
                                 return std::find(methods.begin(), methods.end(), s.method) !=
                                        methods.end();
                               });
                             }),
              flows.end());
}

std::vector<plat::String> firstStepBackends(const SAuthFlows& flows, uint32_t method) {
  std::vector<plat::String> out;
  for (const AuthFlow& f : flows)
    if (!f.empty() && (method == kAnyAuthMethod || f[0].method == method))
      out.push_back(f[0].backend);
  return out;
}

plat::StringSet allBackends(const SAuthFlows& flows) {
  plat::StringSet out;
  for (const AuthFlow& f : flows)
    for (const AuthStep& s : f) out.insert(s.backend);
  return out;
}

namespace {
// Keeps the flows whose first step `passed` accepts, without that step.
template <typename Passed>
void advancePassed(SAuthFlows& flows, Passed passed) {
  SAuthFlows kept;
  for (AuthFlow& f : flows) {
    // Passing (1, SystemAuth) turns {1 SystemAuth, 2 Radius} into {2 Radius} and drops {1
    // TvqAuth}. The empty test must come first, since f[0] needs a step.
    if (f.empty() || !passed(f[0])) continue;
    f.erase(f.begin());
    kept.push_back(std::move(f));
  }
  flows = std::move(kept);
  // The caller's list has been replaced by now, so it is empty when this throws.
  PLAT_ASSERT_THROW(!flows.empty());
}
}  // namespace

void advanceFlows(SAuthFlows& flows, uint32_t method, const char* backend) {
  advancePassed(flows, [&](const AuthStep& s) {
    return s.method == method && sameBackend(s.backend.get(), backend);
  });
}

bool flowsBeginWith(const SAuthFlows& flows, uint32_t method, const char* backend) {
  for (const AuthFlow& f : flows)
    if (!f.empty() && f[0].method == method && sameBackend(f[0].backend.get(), backend))
      return true;
  return false;
}

void advanceFlowsPastMethod(SAuthFlows& flows, uint32_t method) {
  advancePassed(flows, [&](const AuthStep& s) { return s.method == method; });
}

void writeAuthFlows(rdr::OutStream& out, const SAuthFlows& flows) {
  PLAT_ASSERT(flows.size() < 65536);
  // Layout: the number of flows, then for each flow its number of steps, then for each step the
  // method and the back-end name. Both counts must fit in 16 bits.
  out.writeU16(uint16_t(flows.size()));
  for (const AuthFlow& i : flows) {
    PLAT_ASSERT(i.size() < 65536);
    out.writeU16(uint16_t(i.size()));
    for (const AuthStep& s : i) {
      out.writeU16(uint16_t(s.method));
      out.writeString8(s.backend.c_str());
    }
  }
}

void readAuthFlows(rdr::InStream& in, SAuthFlows& flows) {
  // Filled aside, so a read that throws midway leaves the caller's flows as they were.
  SAuthFlows read;
  int n = in.readU16();
  for (int f = 0; f < n; f++) {
    AuthFlow flow;
    int steps = in.readU16();
    for (int s = 0; s < steps; s++) {
      AuthStep step;
      step.method = in.readU16();
      step.backend = in.readString8(true);
      flow.push_back(std::move(step));
    }
    read.push_back(std::move(flow));
  }
  flows = std::move(read);
}

}  // namespace kqauth
