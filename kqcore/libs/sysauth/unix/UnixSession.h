// The session of a viewer authenticated as a system account: permissions
// from the principal list, start and end written to the system log for
// authentication messages.
#pragma once

#include <memory>

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace rdr {
class InStream;
}

namespace sysauth {

class NameLookup;

class UnixSession : public kqauth::SSessionWithPerms {
 public:
  // Throws when the user cannot be resolved or the principal list is bad.
  UnixSession(const char* user, const char* backend);
  // With the permissions found through `lookup` (for a name that must be
  // matched exactly as given, never shortened).
  UnixSession(const char* user, const char* backend, NameLookup* lookup);
  // A session handed over from another process: it keeps only the rights
  // the principal list still grants.
  explicit UnixSession(rdr::InStream& in);
  ~UnixSession() override;
  // A later step must name the same account; the permissions stay.
  void merge(kqauth::SSession& other) override;

 private:
  void logStart(const char* suffix);
};

// "SystemAuth": a Unix account's password through PAM.
class UserPasswdVerifierUnix : public kqauth::UserPasswdVerifier {
 public:
  static UserPasswdVerifierUnix& instance();
  const char* getName() override { return "SystemAuth"; }
  bool needsUserName(kqauth::SConn*) override { return true; }
  bool needsPassword(kqauth::SConn*) override { return true; }
  std::unique_ptr<kqauth::SSession> verify(kqauth::SConn* conn, const char* user,
                                           const char* passwd) override;
  // Through a `ktvqpamhelper` child the loop waits for, where one is
  // available and no root coprocess answers; else as verify.
  std::unique_ptr<kqauth::PendingVerify> startVerify(
      kqauth::SConn* conn, const char* user, const char* passwd,
      kqauth::UserPasswdVerifyCallback* callback,
      std::unique_ptr<kqauth::SSession>& result) override;
  // The helper for checks that do not wait; empty: the one beside this
  // executable.
  void setHelperPath(const char* path) { helperPath_ = plat::String(path ? path : ""); }

  // The account to check for a given name; false when refused at once.
  static bool accountName(const char* userName, plat::String& user);
  // The session for a check's answer; null (and the failure logged) when
  // refused.
  static std::unique_ptr<kqauth::SSession> conclude(const plat::String& given,
                                                    const plat::String& user, bool passed);

 private:
  UpcUnix check_;
  plat::String helperPath_;
};

// One line to the system log, facility authpriv, priority notice.
void sessionLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Where sessionLog sends: a Unix datagram socket ("/dev/log"); null
// restores it. For tests.
void setSessionLogSocket(const char* path);

}  // namespace sysauth
