// The back end of the interactive-text method: a verifier decides which
// prompts a viewer sees, judges the answers and grants a session or refuses.
//
// A dialogue, keyed by the connection:
//   beginVerification(conn, callback)  may call callback->sendPrompt before
//                                      it returns, or start work whose own
//                                      callbacks prompt later; it never
//                                      completes before it returns.
//   callback->sendPrompt(...)          then nothing more until
//   continueVerification(conn, answers) arrives (the answers already match
//                                      the prompt); after it the verifier
//                                      prompts again or completes, now or
//                                      later from its own callbacks.
//   callback->verificationComplete(session or null, close or null)
//                                      once; it may destroy the method and
//                                      so call endVerification before it
//                                      returns: touch nothing of the
//                                      connection after calling it.
//   endVerification(conn)              exactly once per beginVerification
//                                      that returned, also when the
//                                      dialogue never finished (the viewer
//                                      left); it must accept an unknown
//                                      connection. A beginVerification that
//                                      throws leaves nothing behind: no
//                                      endVerification follows it.
// A verifier that fails in its own callbacks (outside a call from the
// method) closes the connection with kqauth::SConn::authClose instead.
// Failures are thrown as plat::Exception: an rfb::ConnClose closes with its
// own reason, anything else becomes the method's authentication error.
// Everything runs on the main thread.
#pragma once

#include <memory>

#include "libs/intText/UiElement.h"

namespace kqauth {
class SConn;
class SSession;
}  // namespace kqauth
namespace rfb {
class ConnClose;
}

namespace intText {

class InteractiveTextVerifierCallback {
 public:
  // Shows a prompt; `condition` may be null.
  virtual void sendPrompt(const ElementList& elements, const char* condition, bool multiline) = 0;
  // The verdict: a session grants access; null refuses with `failure`, or
  // with the standard refusal when that is null.
  virtual void verificationComplete(std::unique_ptr<kqauth::SSession> session,
                                    const rfb::ConnClose* failure) = 0;
  virtual ~InteractiveTextVerifierCallback() = default;
};

class InteractiveTextVerifier {
 public:
  virtual void beginVerification(kqauth::SConn* conn,
                                 InteractiveTextVerifierCallback* callback) = 0;
  virtual void continueVerification(kqauth::SConn* conn, const ResponseMap& responses) = 0;
  virtual void endVerification(kqauth::SConn* conn) = 0;
  virtual ~InteractiveTextVerifier() = default;
};

}  // namespace intText
