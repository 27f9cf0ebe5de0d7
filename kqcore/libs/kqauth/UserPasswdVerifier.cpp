/*
 * Decides which verifiers a login may use and runs them in turn until one returns a session.
 * verify does this in one blocking pass, while startVerify hands the same list to a PendingChain,
 * which goes on from callback to callback whenever a verifier answers later. Both take their list
 * from usable, so the guest verifier and the filter for required authentication apply alike. The
 * verifiers are held as plain pointers and must outlive the manager's use of them.
 */
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

#include <algorithm>
#include <exception>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"

namespace kqauth {

// The order follows the connection's back-end names, not that of enabling: with A and B enabled
// and the names "B", "A", the result is B, A. A name without a verifier is skipped.
std::vector<UserPasswdVerifier*> UserPasswdVerifierMgr::select(SConn* conn) {
  std::vector<UserPasswdVerifier*> out;
  for (const plat::String& name : conn->backends()) {
    for (UserPasswdVerifier* v : verifiers) {
      const char* n = v->getName();
      // A null name matches only a verifier whose own name is null; the comparison runs only when
      // both are set.
      bool match = (!n || name.isNull()) ? (!n && name.isNull()) : plat::strCompare(n, name) == 0;
      if (match) {
        out.push_back(v);
        break;
      }
    }
  }
  return out;
}

// One verifier that wants the name is enough, since the viewer is asked once for the whole list.
bool UserPasswdVerifierMgr::needsUserName(SConn* conn) {
  if (guest && guest->needsUserName(conn)) return true;
  for (UserPasswdVerifier* v : select(conn))
    if (v->needsUserName(conn)) return true;
  return false;
}

bool UserPasswdVerifierMgr::needsPassword(SConn* conn) {
  if (guest && guest->needsPassword(conn)) return true;
  for (UserPasswdVerifier* v : select(conn))
    if (v->needsPassword(conn)) return true;
  return false;
}

std::vector<UserPasswdVerifier*> UserPasswdVerifierMgr::usable(SConn* conn) {
  std::vector<UserPasswdVerifier*> sel = select(conn);
  // Thrown before the guest is added, so a guest verifier does not make up for a step whose names
  // are all unknown. One known name among unknown ones is enough to go on.
  if (sel.empty()) {
    plat::DString names;
    for (const plat::String& n : conn->backends()) {
      if (names.length()) names.append(", ");
      names.append(n.c_str());
    }
    throw plat::Exception(0, "Unknown verifier(s): %s", names.c_str());
  }
  std::vector<UserPasswdVerifier*> out;
  bool requiresAuth = conn->hasIoFlag("requiresAuth");
  // Goes to the front unless the step names it already, which would try it twice.
  if (guest && std::find(sel.begin(), sel.end(), guest) == sel.end())
    sel.insert(sel.begin(), guest);
  // Where authentication is required, verifiers that check no password drop out, such as "None".
  // The list may end up empty, which both callers treat as a refusal.
  for (UserPasswdVerifier* v : sel)
    if (!requiresAuth || v->needsPassword(conn)) out.push_back(v);
  return out;
}

std::unique_ptr<SSession> UserPasswdVerifierMgr::verify(SConn* conn, const char* user,
                                                        const char* passwd) {
  // Only a null result moves on to the next verifier; an exception ends the login attempt.
  for (UserPasswdVerifier* v : usable(conn))
    if (std::unique_ptr<SSession> s = v->verify(conn, user, passwd)) return s;
  return nullptr;
}

namespace {

// Runs the verifiers one after another until one accepts.
class PendingChain : public PendingVerify, public UserPasswdVerifyCallback {
 public:
  // Holds the credentials itself, because later verifiers may start after the caller of
  // startVerify has returned.
  PendingChain(std::vector<UserPasswdVerifier*> list, SConn* conn, const char* user,
               const char* passwd, UserPasswdVerifyCallback* callback)
      : list_(std::move(list)), conn_(conn), user_(user), passwd_(passwd), callback_(callback) {}
  ~PendingChain() override { passwd_.assign(nullptr); }

  // True when the answer is there without waiting.
  bool advance() {
    while (next_ < list_.size()) {
      // The index moves on before the start, so that a later call continues with the next
      // verifier.
      UserPasswdVerifier* v = list_[next_++];
      std::unique_ptr<PendingVerify> p =
          v->startVerify(conn_, user_.c_str(), passwd_.c_str(), this, result_);
      if (p) {
        current_ = std::move(p);
        return false;
      }
      if (result_) break;
    }
    // Reached on acceptance or at the end of the list; no verifier will need the password again.
    passwd_.assign(nullptr);
    return true;
  }

  std::unique_ptr<SSession> takeResult() override {
    // An error caught in verifyDone surfaces here, in the code that asks for the result.
    if (error_) std::rethrow_exception(error_);
    return std::move(result_);
  }

  void verifyDone() override {
    // A finished check may still be on the stack that called us.
    finished_.push_back(std::move(current_));
    bool done = true;
    try {
      result_ = finished_.back()->takeResult();
      // A refusal starts the next verifier; false means that one is now pending and will call back
      // here.
      if (!result_) done = advance();
    } catch (...) {
      // Kept for takeResult, so that the owner is still called back and learns of the error
      // instead of waiting on.
      error_ = std::current_exception();
    }
    if (done) {
      passwd_.assign(nullptr);
      callback_->verifyDone();
    }
  }

 private:
  std::vector<UserPasswdVerifier*> list_;
  size_t next_ = 0;
  SConn* conn_;
  plat::String user_;
  plat::SecureString passwd_;
  UserPasswdVerifyCallback* callback_;
  std::unique_ptr<PendingVerify> current_;
  std::vector<std::unique_ptr<PendingVerify>> finished_;
  std::unique_ptr<SSession> result_;
  std::exception_ptr error_;
};

}  // namespace

std::unique_ptr<PendingVerify> UserPasswdVerifier::startVerify(SConn* conn, const char* user,
                                                               const char* passwd,
                                                               UserPasswdVerifyCallback*,
                                                               std::unique_ptr<SSession>& result) {
  // Runs the whole check on the calling thread, so the callback is not needed.
  result = verify(conn, user, passwd);
  return nullptr;
}

std::unique_ptr<PendingVerify> UserPasswdVerifierMgr::startVerify(
    SConn* conn, const char* user, const char* passwd, UserPasswdVerifyCallback* callback,
    std::unique_ptr<SSession>& result) {
  auto chain = std::make_unique<PendingChain>(usable(conn), conn, user, passwd, callback);
  // If every verifier answers at once, the chain ends here and the callback is not used. Errors
  // from this first pass go straight to the caller.
  if (!chain->advance()) return chain;
  result = chain->takeResult();
  return nullptr;
}

void UserPasswdVerifierMgr::setVerifier(UserPasswdVerifier* verifier, bool enabled) {
  // Compared by pointer, so two verifiers of the same name can both be listed; select then takes
  // the one enabled first.
  auto it = std::find(verifiers.begin(), verifiers.end(), verifier);
  if (enabled && it == verifiers.end()) verifiers.push_back(verifier);
  if (!enabled && it != verifiers.end()) verifiers.erase(it);
}

UserPasswdVerifierNone& UserPasswdVerifierNone::instance() {
  static UserPasswdVerifierNone* v = new UserPasswdVerifierNone;
  return *v;
}

std::unique_ptr<SSession> UserPasswdVerifierNone::verify(SConn*, const char* user,
                                                         const char* passwd) {
  // Null and empty count alike. Any text in either field is refused, which lets the next verifier
  // in the list try it.
  if ((user && *user) || (passwd && *passwd)) return nullptr;
  return SSessionAnonFactory::instance().create("None");
}

}  // namespace kqauth
