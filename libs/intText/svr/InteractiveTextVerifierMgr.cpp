/*
 * Routes each connection's interactive-text dialogue to one verifier chosen by name. Beginning a
 * dialogue looks the name up and records a shared handle for the connection; continuing and ending
 * go through that record and not through the name table. A connection must end one dialogue before
 * it begins the next.
 */
#include "libs/intText/svr/InteractiveTextVerifierMgr.h"

#include <strings.h>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/kqauth/SConn.h"

namespace intText {

// Null is settled first because strcasecmp cannot take it. Two nulls compare as equal, which the
// map's strict ordering requires.
bool BackendNameLess::operator()(const plat::String& a, const plat::String& b) const noexcept {
  if (a.isNull() || b.isNull()) return a.isNull() && !b.isNull();
  return strcasecmp(a.get(), b.get()) < 0;
}

void InteractiveTextVerifierMgr::registerVerifier(const char* backend, const VerifierPtr& verifier,
                                                  bool enable) {
  plat::String name(backend);
  if (enable)
    verifiers.insert_or_assign(std::move(name), verifier);
  else
    verifiers.erase(name);
}

InteractiveTextVerifierMgr::VerifierPtr InteractiveTextVerifierMgr::findVerifier(
    const char* backend) const {
  auto it = verifiers.find(plat::String(backend));
  return it == verifiers.end() ? VerifierPtr() : it->second;
}

// The verifiers are not told about dropped dialogues; a later endVerification for such a
// connection finds no entry and returns.
void InteractiveTextVerifierMgr::clear() {
  sessions.clear();
  verifiers.clear();
}

void InteractiveTextVerifierMgr::beginVerification(kqauth::SConn* c,
                                                   InteractiveTextVerifierCallback* callback) {
  PLAT_ASSERT(!sessions.count(c));
  VerifierPtr chosen;
  plat::DString names;
  for (const plat::String& name : c->backends()) {
    // The loop runs on after a match, so that a failure can list all the names, as in "Unknown
    // verifier(s): A, B".
    if (!chosen) chosen = findVerifier(name);
    if (names.length()) names.append(", ");
    names.append(name.c_str());
  }
  if (!chosen) throw plat::Exception(0, "Unknown verifier(s): %s", names.c_str());
  chosen->beginVerification(c, callback);
  // Recorded only after the verifier's begin has returned: if it throws, no entry remains and
  // endVerification has nothing to do.
  sessions.emplace(c, chosen);
}

void InteractiveTextVerifierMgr::continueVerification(kqauth::SConn* c,
                                                      const ResponseMap& responses) {
  auto i = sessions.find(c);
  PLAT_ASSERT(i != sessions.end());
  // The dialogue may end inside the call: keep the verifier until it returns.
  VerifierPtr v = i->second;
  v->continueVerification(c, responses);
}

void InteractiveTextVerifierMgr::endVerification(kqauth::SConn* c) {
  auto i = sessions.find(c);
  if (i == sessions.end()) return;
  VerifierPtr v = i->second;
  // Erased before the verifier is called, so a nested end for this connection finds nothing. The
  // local handle keeps the verifier alive even if the entry held the last share.
  sessions.erase(i);
  v->endVerification(c);
}

}  // namespace intText
