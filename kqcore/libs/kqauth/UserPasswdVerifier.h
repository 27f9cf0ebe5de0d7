// User-and-password verifiers: named back-ends that turn credentials into a
// session. The manager is itself a verifier over the ones the current step
// names.
#pragma once

#include <memory>
#include <vector>

namespace kqauth {

class SConn;
class SSession;

// Told from the event loop that a check started by startVerify has an
// answer.
class UserPasswdVerifyCallback {
 public:
  virtual void verifyDone() = 0;

 protected:
  ~UserPasswdVerifyCallback() = default;
};

// A check under way; destroying it withdraws the check. Not to be destroyed
// from inside the callback.
class PendingVerify {
 public:
  virtual ~PendingVerify() = default;
  // Once, after the callback: the session, or null when refused; the
  // check's errors are thrown.
  virtual std::unique_ptr<SSession> takeResult() = 0;
};

class UserPasswdVerifier {
 public:
  virtual ~UserPasswdVerifier() = default;
  virtual const char* getName() = 0;
  virtual bool needsUserName(SConn* conn) = 0;
  // Checks a password, so that it counts as authentication.
  virtual bool needsPassword(SConn* conn) = 0;
  // Null when the credentials are refused.
  virtual std::unique_ptr<SSession> verify(SConn* conn, const char* user, const char* passwd) = 0;
  // A check that need not hold up the thread. Null when the answer is
  // already in `result`; else the pending check, whose callback never runs
  // before this returns. By default the check is verify's.
  virtual std::unique_ptr<PendingVerify> startVerify(SConn* conn, const char* user,
                                                     const char* passwd,
                                                     UserPasswdVerifyCallback* callback,
                                                     std::unique_ptr<SSession>& result);
};

class UserPasswdVerifierMgr : public UserPasswdVerifier {
 public:
  const char* getName() override { return nullptr; }
  bool needsUserName(SConn* conn) override;
  bool needsPassword(SConn* conn) override;
  // "Unknown verifier(s): %s" when the step names no enabled verifier.
  std::unique_ptr<SSession> verify(SConn* conn, const char* user, const char* passwd) override;
  // The verifiers in turn, each started once the one before has refused.
  std::unique_ptr<PendingVerify> startVerify(SConn* conn, const char* user, const char* passwd,
                                             UserPasswdVerifyCallback* callback,
                                             std::unique_ptr<SSession>& result) override;
  // Enabling appends unless listed; disabling removes.
  void setVerifier(UserPasswdVerifier* verifier, bool enabled);
  // Tried before the configured verifiers of every login while set; null
  // takes it out.
  void setGuestVerifier(UserPasswdVerifier* verifier) noexcept { guest = verifier; }
  UserPasswdVerifier* getGuestVerifier() const noexcept { return guest; }

 private:
  std::vector<UserPasswdVerifier*> select(SConn* conn);
  // The selected verifiers this connection may use; throws when none is
  // named.
  std::vector<UserPasswdVerifier*> usable(SConn* conn);
  std::vector<UserPasswdVerifier*> verifiers;
  UserPasswdVerifier* guest = nullptr;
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
