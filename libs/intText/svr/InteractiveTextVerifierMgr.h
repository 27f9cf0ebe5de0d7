// The verifier the interactive-text method talks to: it holds the installed
// verifiers by back-end name and hands each connection's dialogue to the
// first one that the connection's current step names.
//
// A feature installs its verifier while enabled:
//   mgr.registerVerifier("Radius", verifier, isEnabled());
// A dialogue already running keeps its verifier after the name goes.
#pragma once

#include <map>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/intText/InteractiveTextVerifier.h"

namespace intText {

// ASCII case ignored, the null name first.
struct BackendNameLess {
  bool operator()(const plat::String& a, const plat::String& b) const noexcept;
};

class InteractiveTextVerifierMgr : public InteractiveTextVerifier {
 public:
  using VerifierPtr = plat::SharedPtr<InteractiveTextVerifier>;

  // enable true: the name now shares `verifier` (replacing an earlier one);
  // false: the name is removed.
  void registerVerifier(const char* backend, const VerifierPtr& verifier, bool enable);
  // The verifier installed under the name, or an empty handle.
  VerifierPtr findVerifier(const char* backend) const;
  // Drops every name and every dialogue.
  void clear();

  // "Unknown verifier(s): %s" when the step names no installed back end.
  void beginVerification(kqauth::SConn* conn, InteractiveTextVerifierCallback* callback) override;
  void continueVerification(kqauth::SConn* conn, const ResponseMap& responses) override;
  void endVerification(kqauth::SConn* conn) override;

  size_t dialogueCount() const noexcept { return sessions.size(); }

 private:
  std::map<plat::String, VerifierPtr, BackendNameLess> verifiers;
  std::map<kqauth::SConn*, VerifierPtr> sessions;
};

}  // namespace intText
