// The package "Kerberos": an acceptor over a numbered context of the GSS
// back-end (in this process, or in the root coprocess when there is one).
// A complete context is checked against the account rules, may save
// delegated credentials, and yields a system-user session.
#pragma once

#include "libs/sso/Acceptor.h"
#include "libs/sso/unix/GssAcceptorImpl.h"

namespace plat {
class BoolParameter;
class StringParameter;
}  // namespace plat

namespace sso {

plat::StringParameter& kerberosServicePrincipalNameParam();
plat::BoolParameter& kerberosSaveDelegatedCredsParam();

class AcceptorGss : public Acceptor {
 public:
  class SSessionFactory {
   public:
    virtual ~SSessionFactory() = default;
    virtual std::unique_ptr<kqauth::SSession> create(const char* user) = 0;
  };
  // The system-user session ("SingleSignOn"), whose account is looked up
  // by exactly the name given.
  static SSessionFactory& defaultSessions();

  // Makes the back-end context; its failure propagates.
  AcceptorGss(GssAcceptorImpl* impl, SSessionFactory* sessions = &defaultSessions());
  ~AcceptorGss() override;

  plat::String principal() override;
  std::unique_ptr<kqauth::SSession> processToken(uint32_t length, const uint8_t* token,
                                                 plat::MBuf<unsigned char>& reply) override;

  // "<none>", or the names of the context flags ("DELEG MUTUAL ...").
  static plat::String flagsText(uint32_t flags);

 private:
  SSessionFactory* sessions_;
  GssAcceptorImpl* impl_;
  uint32_t contextId_ = 0xFFFFFFFFu;
};

class AcceptorFactoryGss : public AcceptorFactory {
 public:
  // The process's one factory: over the root coprocess when there is one,
  // else in this process.
  static AcceptorFactoryGss& instance();

  explicit AcceptorFactoryGss(GssAcceptorImpl* impl) : impl_(impl) {}
  std::vector<plat::String> packages() override;
  std::unique_ptr<Acceptor> createAcceptor(kqauth::SConn* conn, const char* package) override;

 private:
  GssAcceptorImpl* impl_;
};

}  // namespace sso
