/*
 * Turns a rule text into an ordered list and judges peers by it. The constructor parses the text
 * once and keeps either the rules or an error; verify then yields an action for a peer, and apply
 * carries that action out on the transport. The two steps are separate calls, so the caller passes
 * verify's result on to apply.
 */
#include "kqcore/base/io/IpFilter.h"

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc ipFilterLog("IpFilter");

// Used in the error messages, where addressText may be the very call that failed; a second
// exception there would keep verify from returning REJECT.
const char* safeAddressText(const IpInfo& peer) {
  try {
    return peer.addressText();
  } catch (plat::Exception&) {
    return "<unknown>";
  }
}

}  // namespace

IpFilter::IpFilter(const char* text) {
  plat::String copy(text ? text : "");
  char* cursor = copy.data();
  if (!cursor) cursor = const_cast<char*>("");
  while (char* piece = plat::strTok(&cursor, ',', true)) {
    plat::strTrimLeft(piece);
    plat::strTrimRight(piece);
    if (!*piece) continue;
    try {
      int action = actionFromChar(piece[0]);
      rules.push_back(Rule{action, NetMask(piece + 1)});
    } catch (plat::Exception& e) {
      error_ = plat::String::format("Invalid IP filter rule '%s': %s", piece, e.str());
      ipFilterLog.error("%s", error_.c_str());
      rules.assign(1, Rule{REJECT, NetMask()});
      return;
    }
    if (rules.back().mask.length() == 0) break;
  }
  if (rules.empty() || !rules.back().mask.matchesAll()) rules.push_back(Rule{REJECT, NetMask()});
}

void IpFilter::throwIfInvalid() const {
  if (!valid()) throw plat::Exception(error_.c_str());
}

void IpFilter::checkRules(const char* rules) {
  if (rules) IpFilter(rules).throwIfInvalid();
}

int IpFilter::verify(const IpInfo& peer) const {
  if (!valid()) {
    ipFilterLog.error("%s: rejecting %s", error_.c_str(), safeAddressText(peer));
    return REJECT;
  }
  // Stays REJECT when no rule matches, as can happen when the last rule covers all addresses of
  // one family only and the constructor therefore added no reject-all.
  int action = REJECT;
  try {
    for (const Rule& rule : rules) {
      if (rule.mask.matches(peer)) {
        action = rule.action;
        break;
      }
    }
    ipFilterLog.debug("%s %s", actionName(action), peer.addressText());
  } catch (plat::Exception& e) {
    ipFilterLog.error("%s %s", e.str(), safeAddressText(peer));
    return REJECT;
  }
  return action;
}

void IpFilter::apply(Io* io, int action) {
  if (action == ACCEPT || action == QUERY) {
    if (action == QUERY) {
      try {
        io->addFlag("requiresQuery");
      } catch (...) {
        // The acceptor has not been given the transport yet, so it is ended here before the
        // exception goes on.
        io->shutdown(false, false);
        throw;
      }
    }
    PLAT_ASSERT(acceptor);
    acceptor->ioAccept(io);
    return;
  }
  io->shutdown(false, false);
}

bool IpFilter::acceptsAnyOf(int addressLength) const {
  if (!valid()) return true;
  for (const Rule& rule : rules) {
    int len = rule.mask.length();
    if (rule.action != REJECT) {
      if (len == 0 || len == addressLength) return true;
    } else if (len == 0 || (len == addressLength && rule.mask.matchesAll())) {
      return false;
    }
  }
  return false;
}

plat::String IpFilter::toString() const {
  plat::DString out;
  for (const Rule& rule : rules) {
    if (out.length() > 0) out.append(",");
    char c[2] = {actionChar(rule.action), '\0'};
    out.append(c);
    out.append(rule.mask.toString().c_str());
  }
  return plat::String(out.c_str());
}

int IpFilter::actionFromChar(char c) {
  switch (c) {
    case '+':
      return ACCEPT;
    case '-':
      return REJECT;
    case '?':
      return QUERY;
    default:
      throw plat::Exception("Invalid IP filter action");
  }
}

char IpFilter::actionChar(int action) {
  return action == ACCEPT ? '+' : action == QUERY ? '?' : '-';
}

const char* IpFilter::actionName(int action) {
  switch (action) {
    case ACCEPT:
      return "ACCEPT";
    case QUERY:
      return "QUERY";
    default:
      return "REJECT";
  }
}

}  // namespace io
