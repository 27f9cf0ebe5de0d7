#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

#include <algorithm>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"

namespace kqauth {

std::vector<UserPasswdVerifier*> UserPasswdVerifierMgr::select(SConn* conn) {
  std::vector<UserPasswdVerifier*> out;
  for (const plat::String& name : conn->backends()) {
    for (UserPasswdVerifier* v : verifiers) {
      const char* n = v->getName();
      bool match = (!n || name.isNull()) ? (!n && name.isNull()) : plat::strCompare(n, name) == 0;
      if (match) {
        out.push_back(v);
        break;
      }
    }
  }
  return out;
}

bool UserPasswdVerifierMgr::needsUserName(SConn* conn) {
  for (UserPasswdVerifier* v : select(conn))
    if (v->needsUserName(conn)) return true;
  return false;
}

bool UserPasswdVerifierMgr::needsPassword(SConn* conn) {
  for (UserPasswdVerifier* v : select(conn))
    if (v->needsPassword(conn)) return true;
  return false;
}

std::unique_ptr<SSession> UserPasswdVerifierMgr::verify(SConn* conn, const char* user,
                                                        const char* passwd) {
  std::vector<UserPasswdVerifier*> sel = select(conn);
  if (sel.empty()) {
    plat::DString names;
    for (const plat::String& n : conn->backends()) {
      if (names.length()) names.append(", ");
      names.append(n.c_str());
    }
    throw plat::Exception(0, "Unknown verifier(s): %s", names.c_str());
  }
  bool requiresAuth = conn->hasIoFlag("requiresAuth");
  for (UserPasswdVerifier* v : sel) {
    if (requiresAuth && !v->needsPassword(conn)) continue;
    if (std::unique_ptr<SSession> s = v->verify(conn, user, passwd)) return s;
  }
  return nullptr;
}

void UserPasswdVerifierMgr::setVerifier(UserPasswdVerifier* verifier, bool enabled) {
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
  if ((user && *user) || (passwd && *passwd)) return nullptr;
  return SSessionAnonFactory::instance().create("None");
}

}  // namespace kqauth
