// Test helper: a verifier callback that keeps what the verifier reported.
#pragma once

#include <memory>
#include <string>

#include "kqcore/libs/kqauth/SSession.h"
#include "libs/pubKey/PubkeyVerifier.h"

namespace pubKey {

class RecordingVerifierCallback : public PubkeyVerifierCallback {
 public:
  void verifyComplete(std::unique_ptr<kqauth::SSession> s, const rfb::ConnClose* e) override {
    calls++;
    session = std::move(s);
    error = e ? e->str() : "";
  }
  int calls = 0;
  std::unique_ptr<kqauth::SSession> session;
  std::string error;  // empty on success
};

}  // namespace pubKey
