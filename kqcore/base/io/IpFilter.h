// The ordered peer admission rules of a listener: each an action and a net
// mask, written as a ","-separated list such as "+10.0.0.0/8,?192.168.0.0/16,-".
// The first rule whose mask matches the peer decides; a filter without a
// rule that matches everything ends with an implicit reject-all. Blanks
// around a rule are ignored; a rule that does not parse makes the whole
// filter invalid, and an invalid filter rejects every peer (a deny rule with
// a slip must never vanish and let its host in).
//
// Used on the thread of the event loop that owns the listeners; no lock.
#pragma once

#include <vector>

#include "kqcore/base/io/NetMask.h"
#include "kqcore/base/plat/String.h"

namespace io {

class Io;
class IoAcceptor;

class IpFilter {
 public:
  enum Action { ACCEPT = 0, REJECT = 1, QUERY = 2 };

  struct Rule {
    int action;
    NetMask mask;
  };

  // Parsing stops at the first rule that matches everything. A rule that
  // does not parse leaves the single rule REJECT-all and the error
  // "Invalid IP filter rule '%s': %s" (the rule, why), logged here.
  explicit IpFilter(const char* text);

  bool valid() const noexcept { return error_.isNull(); }
  // Throws plat::Exception with the error of an invalid filter.
  void throwIfInvalid() const;
  // The listeners' configuration-time check: throws for rules that do not
  // parse, also while loopback-only keeps them out of force.
  static void checkRules(const char* rules);

  // The action of the first matching rule; REJECT when none matches, the
  // check fails or the filter is invalid (logged with the peer each time).
  int verify(const IpInfo& peer) const;
  // REJECT shuts the transport down; QUERY adds "requiresQuery" and, like
  // ACCEPT, hands it to the acceptor (which must be set).
  void apply(Io* io, int action);
  // Whether any peer of that address length (4 or 16) can get past the
  // rules: listeners skip a family for which this is false. An invalid
  // filter answers true, so that listeners stay open and every refused peer
  // shows in the log.
  bool acceptsAnyOf(int addressLength) const;
  bool acceptsFamily(int addressLength) const { return acceptsAnyOf(addressLength); }
  // The rules in their text form, e.g. "+10.0.0.0/8,-".
  plat::String toString() const;

  // "+" ACCEPT, "-" REJECT, "?" QUERY; anything else throws plat::Exception
  // "Invalid IP filter action".
  static int actionFromChar(char c);
  // 0 "+", 2 "?", anything else "-".
  static char actionChar(int action);
  // "ACCEPT", "REJECT", "QUERY".
  static const char* actionName(int action);

  std::vector<Rule> rules;
  IoAcceptor* acceptor = nullptr;

 private:
  plat::String error_;  // null while valid
};

}  // namespace io
