/*
 * Keeps two counts per host key, open attempts (`ready`) and failures (`marks`), and blocks the
 * host by their sum. An attempt let through raises `ready`; a failure moves it to `marks`, a plain
 * close drops it, and a success clears the marks. Below the threshold attempts pass freely; from
 * then on one attempt passes each time a block has run out, and that pass starts the next block.
 */
#include "kqcore/base/io/Blacklist.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

namespace {

[[maybe_unused]] const int blacklistRegistered = registerIoMessages();

plat::IntParameter thresholdParameter("BlacklistThreshold",
                                      plat::LocDesc("io_param_blacklist_threshold"), 5, false,
                                      nullptr, 0, 2147483647);
plat::IntParameter timeoutParameter("BlacklistTimeout", plat::LocDesc("io_param_blacklist_timeout"),
                                    10, false, nullptr, 1, 2147483647);

long long wholeSeconds(plat::Time t) {
  return (long long)(t / plat::kTimeUnitsPerSec);
}

}  // namespace

plat::IntParameter& Blacklist::thresholdParam() {
  return thresholdParameter;
}

plat::IntParameter& Blacklist::timeoutParam() {
  return timeoutParameter;
}

Blacklist::Blacklist(plat::LogSrc& log) : log_(log), clock_(plat::getMonoTime) {}

// Both [2001:db8:0:1::5] and [2001:db8:0:1::6] give 2001:db8:0:1::, so they share an entry. A null
// host counts as the empty text.
plat::String Blacklist::hostKey(const char* host) {
  if (!host) host = "";
  if (plat::strStartsWith(host, "127.") || strcmp(host, "[::1]") == 0) return plat::String("127.*");
  if (host[0] == '[') {
    try {
      IpInfo info(host, 0);
      int len = 0;
      const unsigned char* bin = info.binaryAddress(&len);
      if (info.family() == AF_INET6 && len == 16) {
        unsigned char prefix[16];
        memcpy(prefix, bin, 8);
        memset(prefix + 8, 0, 8);
        char buf[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, prefix, buf, sizeof buf)) return plat::String(buf);
      }
    } catch (plat::Exception&) {
      // Compared as written.
    }
  }
  return plat::String(host);
}

plat::Time Blacklist::grownTimeout(plat::Time timeout) {
  // Doubling without a limit overflows after some 60 blocks and soon locks a
  // host out for years; stop at the cap (a larger configured start stays).
  if (timeout >= kMaxTimeout) return timeout;
  // Testing against half the cap first keeps the doubled value within it: 43200 s still doubles,
  // to exactly 86400 s, and anything longer is set to 86400 s.
  return timeout > kMaxTimeout / 2 ? kMaxTimeout : timeout * 2;
}

// Spends the current timeout on this block and stores the grown one for the next, so a caller that
// logs the length must do so before the call.
void Blacklist::startBlock(Entry& e, plat::Time now) {
  e.blockedUntil = now + e.timeout;
  e.timeout = grownTimeout(e.timeout);
}

bool Blacklist::connectAttempt(const char* host) {
  plat::Time now = clock_();
  int threshold = thresholdParameter;
  plat::String key = hostKey(host);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    Entry fresh;
    // The parameter is read only when an entry is created; a changed setting reaches a known host
    // once its entry has been erased.
    fresh.timeout = plat::Time(int(timeoutParameter)) * plat::kTimeUnitsPerSec;
    it = entries_.emplace(std::move(key), fresh).first;
  }
  Entry& e = it->second;

  if (threshold == 0 || e.ready + e.marks < threshold) {
    e.ready++;
    // Tested again with this attempt counted: at threshold 5 with four marks the sum becomes 5, so
    // the block starts now but holds only for later attempts.
    if (threshold == 0 || e.ready + e.marks < threshold) {
      e.rejectLogged = false;
      return false;
    }
    log_.debug("initialising blacklist timeout for %s to %llds", host, wholeSeconds(e.timeout));
    startBlock(e, now);
    e.rejectLogged = false;
    return false;
  }
  if (e.blockedUntil <= now) {
    log_.debug("increasing blacklist timeout for %s to %llds", host, wholeSeconds(e.timeout));
    startBlock(e, now);
    e.ready++;
    if (e.rejectLogged) log_.status("blacklist timeout expired for %s", host);
    e.rejectLogged = false;
    return false;
  }
  if (!e.rejectLogged) {
    log_.status("rejecting blacklisted connection: %s", host);
    e.rejectLogged = true;
  } else {
    log_.debug("%s still blacklisted: %llds remaining", host, wholeSeconds(e.blockedUntil - now));
  }
  return true;
}

void Blacklist::connectionClosed(const char* host) {
  Map& blm = entries_;
  auto i = blm.find(hostKey(host));
  PLAT_ASSERT(i != blm.end());
  PLAT_ASSERT(i->second.ready > 0);
  // An entry with marks left outlives its connections, which is how failures are remembered.
  i->second.ready--;
  if (i->second.ready == 0 && i->second.marks == 0) blm.erase(i);
}

void Blacklist::authFailed(const char* host) {
  Map& blm = entries_;
  auto i = blm.find(hostKey(host));
  PLAT_ASSERT(i != blm.end());
  PLAT_ASSERT(i->second.ready > 0);
  // The sum stays the same, so a failure by itself neither starts nor ends a block.
  i->second.ready--;
  i->second.marks++;
}

void Blacklist::authSucceeded(const char* host) {
  auto i = entries_.find(hostKey(host));
  if (i == entries_.end()) return;
  int threshold = thresholdParameter;
  Entry& e = i->second;
  bool wasListed = threshold > 0 && e.ready + e.marks >= threshold;
  e.marks = 0;
  // Other open attempts still have to end in connectionClosed or authFailed, which assert that the
  // entry exists, so it may go only when none is left.
  if (e.ready != 0)
    e.blockedUntil = 0;
  else
    entries_.erase(i);
  if (wasListed) log_.status("cleared from blacklist: %s", host);
}

bool Blacklist::isBlacklisted(const char* host) const {
  int threshold = thresholdParameter;
  if (threshold == 0) return false;
  auto i = entries_.find(hostKey(host));
  if (i == entries_.end()) return false;
  // The clock plays no part: a host still counts as listed after its block has run out, until its
  // counts fall.
  return i->second.ready + i->second.marks >= threshold;
}

}  // namespace io
