/*
 * Keeps a record per user name and turns failed checks into waiting times in milliseconds, -1
 * meaning no wait. answerDelayMs takes each verdict and sets when the delay ends;
 * refuseUncheckedMs just reads that, so asking does not lengthen a delay.
 */
#include "app/ktvqrootcoproc/FailureDelay.h"

#include "kqcore/base/io/Blacklist.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace coproc {

namespace {

plat::LogSrc delayLog("FailureDelay");

// Whole milliseconds, at least 1 for a time still to come.
int msUntil(plat::Time until, plat::Time now) {
  if (until <= now) return -1;
  plat::Time units = plat::kTimeUnitsPerSec / 1000;
  // Rounds up: 0.2 ms left gives 1, not 0.
  return int((until - now + units - 1) / units);
}

}  // namespace

FailureDelay::FailureDelay() : clock_(plat::getMonoTime) {}

int FailureDelay::refuseUncheckedMs(const char* user) {
  auto it = entries_.find(plat::String(user));
  if (it == entries_.end()) return -1;
  return msUntil(it->second.until, clock_());
}

int FailureDelay::answerDelayMs(const char* user, bool passed) {
  plat::String key(user);
  if (passed) {
    entries_.erase(key);
    return -1;
  }
  int threshold = io::Blacklist::thresholdParam();
  if (threshold == 0) return -1;
  // Only a new name meeting a full map clears the names below the threshold.
  if (entries_.size() >= kMaxUsers && !entries_.count(key))
    std::erase_if(entries_, [threshold](const auto& kv) { return kv.second.failures < threshold; });
  auto [it, fresh] = entries_.try_emplace(key);
  Entry& e = it->second;
  if (fresh) e.timeout = plat::Time(int(io::Blacklist::timeoutParam())) * plat::kTimeUnitsPerSec;
  // With threshold 3 and timeout 10 s, failures 1 and 2 return -1 and the third 10000; the grown
  // timeout applies from the fourth.
  if (++e.failures < threshold) return -1;
  plat::Time now = clock_();
  e.until = now + e.timeout;
  e.timeout = io::Blacklist::grownTimeout(e.timeout);
  int ms = msUntil(e.until, now);
  delayLog.status("password check of %s failed %d times: answered in %d ms", user, e.failures, ms);
  return ms;
}

}  // namespace coproc
