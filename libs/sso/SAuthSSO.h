// Authentication method 4, "SingleSignOn", of protocols 5.0 and 6.0: the
// viewer's packages, then GSSAPI tokens through an acceptor per package.
// Without success the method ends without a session and the flows decide
// what follows; there is no password fall-back of its own.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/ByteReader.h"
#include "kqcore/base/rdr/StateMachine.h"
#include "kqcore/libs/kqauth/SAuth.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "libs/sso/Acceptor.h"

namespace plat {
class BoolParameter;
}

namespace sso {

plat::BoolParameter& stopSsoIfAuthPackageFailsParam();

class SAuthSSO : public kqauth::SAuth {
 public:
  SAuthSSO(kqauth::SConn* conn, AcceptorFactory* acceptors);
  ~SAuthSSO() override;
  bool processMsg() override;

 private:
  bool readPackages();
  void nextAttempt();
  bool readToken();
  void handleToken(const uint8_t* token, int length);

  AcceptorFactory* acceptors_;
  rdr::StateMachine<SAuthSSO> step_;
  std::vector<plat::String> candidates_;
  rdr::ByteReader tokenReader_;
  int tokenLength_ = -1;
  std::unique_ptr<Acceptor> acceptor_;
};

class SAuthSSOFactory : public kqauth::SAuthFactory {
 public:
  SAuthSSOFactory(kqauth::SAuthFactoryMgr* mgr, AcceptorFactory* acceptors);
  std::unique_ptr<kqauth::SAuth> create(int method, kqauth::SConn* conn, int dataLength,
                                        const uint8_t* data) override;

 private:
  AcceptorFactory* acceptors_;
};

}  // namespace sso
