// Authentication method 2, "InteractiveText", of protocols 5.0 and 6.0: a
// verifier's prompts go to the viewer and its answers come back, until the
// verifier grants a session or refuses.
//
// Messages of type 24, server to viewer: u8 0 (prompt), the element list,
// U32 condition (8192), u8 multiline; or u8 1 (the dialogue is over: sent
// before the outcome). Viewer to server: the response list.
#pragma once

#include <memory>

#include "kqcore/base/kqexpr/ExpressionType.h"
#include "kqcore/libs/kqauth/SAuth.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "libs/intText/InteractiveTextVerifier.h"

namespace intText {

class SAuthInteractiveText : public kqauth::SAuth, public InteractiveTextVerifierCallback {
 public:
  // The verifier (the verifier manager) is not owned.
  SAuthInteractiveText(kqauth::SConn* conn, InteractiveTextVerifier* verifier);
  // Ends the verifier's dialogue for the connection, whatever its state.
  ~SAuthInteractiveText() override;

  void start() override;
  bool processMsg() override;

  void sendPrompt(const ElementList& elements, const char* condition, bool multiline) override;
  void verificationComplete(std::unique_ptr<kqauth::SSession> session,
                            const rfb::ConnClose* failure) override;

  bool isPrompting() const noexcept { return prompting; }

 private:
  // While the verifier works on its own, the connection reads nothing.
  void waitForVerifier();
  void stopWaiting();

  InteractiveTextVerifier* verifier;
  bool prompting = false;
  PromptMap prompt;
  kqexpr::ResponseReaderState responses;
  // Inside start or processMsg: failures go to the caller.
  int depth = 0;
  bool suspended = false;
  bool completed = false;
};

class SAuthInteractiveTextFactory : public kqauth::SAuthFactory {
 public:
  SAuthInteractiveTextFactory(kqauth::SAuthFactoryMgr* mgr, InteractiveTextVerifier* verifier);
  std::unique_ptr<kqauth::SAuth> create(int method, kqauth::SConn* conn, int dataLength,
                                        const uint8_t* data) override;

 private:
  InteractiveTextVerifier* verifier;
};

}  // namespace intText
