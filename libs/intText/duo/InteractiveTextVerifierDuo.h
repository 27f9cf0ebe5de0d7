// The second-factor verifier ("Duo"): after an earlier step has named the
// user, it asks the service's authentication API whether and how that user
// must confirm (preauth), offers the viewer the methods of the user's
// devices (push, text message, phone call, passcode), runs the chosen one
// (auth) and ends with a session of its own (no user, permissions "f", so
// the merged session keeps the first step's user and rights) or a refusal.
//
//   preauth -> allow: done; deny/enroll: refused; auth: method prompt
//   method prompt -> push/phone: auth; sms: auth, then the passcode prompt;
//                    passcode: auth
//   auth -> allow: done; anything else: refused
// API, JSON and transport failures end with the authentication error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kqcore/base/http/HttpClient.h"
#include "libs/intText/InteractiveTextVerifier.h"
#include "libs/intText/duo/DuoApi.h"

namespace intText {

class InteractiveTextVerifierDuo : public InteractiveTextVerifier {
 public:
  // Requests go out through one HTTPS client over the system trust store.
  InteractiveTextVerifierDuo();
  ~InteractiveTextVerifierDuo() override;

  // Throws when no earlier step named the user or `DuoCredentials` lacks a
  // key; then sends the preauth call.
  void beginVerification(kqauth::SConn* conn, InteractiveTextVerifierCallback* callback) override;
  void continueVerification(kqauth::SConn* conn, const ResponseMap& responses) override;
  void endVerification(kqauth::SConn* conn) override;

  size_t sessionCount() const noexcept { return sessions.size(); }

  class Session;

 private:
  std::map<kqauth::SConn*, std::unique_ptr<Session>> sessions;
  std::unique_ptr<http::HttpClient> httpClient;
};

class InteractiveTextVerifierDuo::Session : public http::HttpCallback {
 public:
  enum State : uint32_t {
    kWaitPreauth = 0,
    kPromptMethod = 1,
    kWaitAuth = 2,
    kWaitSms = 3,
    kPromptCode = 4,
    kFinished = 5,
  };

  Session(http::HttpClient* client, kqauth::SConn* conn, InteractiveTextVerifierCallback* callback);
  ~Session() override;

  void answer(const ResponseMap& responses);

  bool acceptStatus(http::HttpRequest* request, int status) override;
  void requestComplete(http::HttpRequest* request) override;
  void requestFailed(http::HttpRequest* request, const plat::Exception& error) override;

 private:
  void sendAuth(uint32_t factor, const char* device, const char* passcode, State next);
  void handleAnswer(http::HttpRequest& request);
  // Prompts for the methods of `devices` (null: the passcode alone).
  void offerMethods(const plat::JsonArray* devices);
  // Both end the dialogue; nothing of the session may be touched after.
  void succeed();
  void fail(const char* textKey);
  void error(const plat::Exception& e);

  http::HttpClient* httpClient;
  kqauth::SConn* conn;
  InteractiveTextVerifierCallback* verifierCallback;
  plat::String userName;
  plat::String viewerAddress;
  DuoApiKeys keys;
  uint32_t state = kWaitPreauth;
  std::unique_ptr<http::HttpRequest> request;
  std::vector<uint32_t> optionFactors;
  std::vector<plat::String> optionDevices;
};

}  // namespace intText
