// The conversation logic of a verifier whose questions come from PAM: it
// asks for the user name itself, then relays each prompt of the check's
// conversation to the viewer and each answer back, until the check
// accepts or refuses. Where the check runs is the subclass's choice.
#pragma once

#include <map>
#include <memory>

#include "libs/intText/InteractiveTextVerifier.h"
#include "libs/intText/svr/unix/InteractiveTextCheck.h"

namespace intText {

class InteractiveTextVerifierItc : public InteractiveTextVerifier {
 public:
  InteractiveTextVerifierItc();
  ~InteractiveTextVerifierItc() override;

  void beginVerification(kqauth::SConn* conn, InteractiveTextVerifierCallback* callback) override;
  void continueVerification(kqauth::SConn* conn, const ResponseMap& answers) override;
  void endVerification(kqauth::SConn* conn) override;

  size_t dialogueCount() const noexcept { return sessions_.size(); }

 protected:
  // The check that serves a new dialogue; *ownsCheck tells whether the
  // dialogue deletes it when it ends.
  virtual InteractiveTextCheck* createCheck(kqauth::SConn* conn, bool* ownsCheck) = 0;
  // The session of an accepted user.
  virtual std::unique_ptr<kqauth::SSession> createSession(const char* user) = 0;

 private:
  struct ItcSession;
  std::map<kqauth::SConn*, std::unique_ptr<ItcSession>> sessions_;
};

}  // namespace intText
