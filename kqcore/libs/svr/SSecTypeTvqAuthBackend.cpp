/*
 * Supplies the classic challenge-response type with the stored password as text, and with a
 * session of fixed method and permissions.
 */
#include "kqcore/libs/svr/SSecTypeTvqAuthBackend.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"

namespace svr {

SSecTypeTvqAuthBackend& SSecTypeTvqAuthBackend::instance() {
  static SSecTypeTvqAuthBackend* backend = new SSecTypeTvqAuthBackend;
  return *backend;
}

plat::SecureString SSecTypeTvqAuthBackend::getPassword(bool logProblems) {
  const plat::MBuf<unsigned char>& stored = passwordParam().getValue();
  // With nothing stored the conversion is not tried, so a missing password is not logged from here
  // as a problem.
  if (stored.empty()) return plat::SecureString();
  return tvqAuthPasswordText(stored.length(), stored.data(), nullptr, logProblems);
}

std::unique_ptr<kqauth::SSession> SSecTypeTvqAuthBackend::createSession() {
  return std::make_unique<kqauth::SSessionWithPerms>("", "TvqAuth", kqauth::Permissions("d"));
}

}  // namespace svr
