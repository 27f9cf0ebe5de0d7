// User-and-password verifiers: named back-ends that turn credentials into a
// session. The manager is itself a verifier over the ones the current step
// names.
#pragma once

#include <memory>
#include <vector>

namespace kqauth {

class SConn;
class SSession;

class UserPasswdVerifier {
 public:
  virtual ~UserPasswdVerifier() = default;
  virtual const char* getName() = 0;
  virtual bool needsUserName(SConn* conn) = 0;
  // Checks a password, so that it counts as authentication.
  virtual bool needsPassword(SConn* conn) = 0;
  // Null when the credentials are refused.
  virtual std::unique_ptr<SSession> verify(SConn* conn, const char* user, const char* passwd) = 0;
};

class UserPasswdVerifierMgr : public UserPasswdVerifier {
 public:
  const char* getName() override { return nullptr; }
  bool needsUserName(SConn* conn) override;
  bool needsPassword(SConn* conn) override;
  // "Unknown verifier(s): %s" when the step names no enabled verifier.
  std::unique_ptr<SSession> verify(SConn* conn, const char* user, const char* passwd) override;
  // Enabling appends unless listed; disabling removes.
  void setVerifier(UserPasswdVerifier* verifier, bool enabled);

 private:
  std::vector<UserPasswdVerifier*> select(SConn* conn);
  std::vector<UserPasswdVerifier*> verifiers;
};

// "None": empty credentials give the anonymous session.
class UserPasswdVerifierNone : public UserPasswdVerifier {
 public:
  static UserPasswdVerifierNone& instance();
  const char* getName() override { return "None"; }
  bool needsUserName(SConn*) override { return false; }
  bool needsPassword(SConn*) override { return false; }
  std::unique_ptr<SSession> verify(SConn* conn, const char* user, const char* passwd) override;
};

}  // namespace kqauth
