// The interactive-text verifier that checks viewers against RADIUS servers:
// it asks the viewer for what is missing (user name, password, the answers
// to challenges), runs one RadiusClient per connection and ends with a
// session or a refusal.
//
// Alone it asks for the user name and, unless `RadiusPrompt` is empty, the
// password; after an earlier step that named the user it asks only for the
// password, or for nothing. Challenges become a prompt with the server's
// text: a short one-line text labels the answer field, a longer one (51
// bytes or more) or one with line breaks is shown as a message above it.
//
// Accepted: with `RadiusAllowNonSystemUser` a session "Radius" with the
// permissions "d"; else, for a user name typed here, the system user's
// session; for a user of an earlier step an anonymous "d" session that the
// merge gives that user. Refused: the server's Reply-Message, else the
// standard refusal. Every server silent: "Timed out waiting for a response
// from the RADIUS server".
//
// Settings are read when a dialogue begins (RadiusParams.h); a bad one
// fails that dialogue with a plat::Exception naming it.
#pragma once

#include <map>
#include <memory>

#include "libs/intText/InteractiveTextVerifier.h"
#include "libs/intText/radius/RadiusClient.h"

namespace intText {

class InteractiveTextVerifierRadius : public InteractiveTextVerifier {
 public:
  class Session;

  InteractiveTextVerifierRadius();
  ~InteractiveTextVerifierRadius() override;

  void beginVerification(kqauth::SConn* conn, InteractiveTextVerifierCallback* callback) override;
  void continueVerification(kqauth::SConn* conn, const ResponseMap& responses) override;
  void endVerification(kqauth::SConn* conn) override;

  size_t dialogueCount() const noexcept { return sessions.size(); }
  RadiusLastServer& lastServerRecord() noexcept { return lastServer; }

 private:
  std::map<kqauth::SConn*, std::unique_ptr<Session>> sessions;
  RadiusLastServer lastServer;
};

}  // namespace intText
