// A user-and-password back-end that knows one account, for driving the
// authentication steps with no system accounts (the tests and the fuzz
// targets): the right pair gets a session with the permission "d".
#pragma once

#include <memory>
#include <string>

#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

namespace kqauth {

class OneUserVerifier : public UserPasswdVerifier {
 public:
  OneUserVerifier(const char* name, const char* user, const char* password)
      : name_(name), user_(user), password_(password) {}
  const char* getName() override { return name_.c_str(); }
  bool needsUserName(SConn*) override { return true; }
  bool needsPassword(SConn*) override { return true; }
  std::unique_ptr<SSession> verify(SConn*, const char* u, const char* p) override {
    if (u != user_ || p != password_) return nullptr;
    return std::make_unique<SSessionWithPerms>(u, name_.c_str(), Permissions("d"));
  }

 private:
  std::string name_, user_, password_;
};

}  // namespace kqauth
