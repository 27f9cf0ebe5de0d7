// GSSAPI acceptor contexts in this process: each loads the library, accepts
// the viewer's tokens with the process's default acceptor credentials (its
// keytab), maps the principal to a local account and saves credentials the
// viewer delegated.
#pragma once

#include <map>
#include <memory>

#include "libs/sso/unix/GssAcceptorImpl.h"
#include "libs/sso/unix/GssApi.h"

namespace plat {
class BoolParameter;
class StringParameter;
}  // namespace plat

namespace sso {

plat::BoolParameter& gssLookupLocalNameParam();
plat::StringParameter& kerberosCacheNameParam();

class GssAcceptorContext : private plat::NonCopyable {
 public:
  GssAcceptorContext() = default;
  ~GssAcceptorContext();

  // One token; true once the context is established.
  bool accept(uint32_t length, const uint8_t* token, plat::MBuf<unsigned char>& reply);
  // After a complete accept: principal, user and messages.
  void mapAccount(AcceptResult& result);
  uint32_t flags() const noexcept { return retFlags_; }
  plat::String saveDelegCreds();

 private:
  void releaseLast();
  plat::String displayName();

  GssApi api_;
  gss::OM_uint32 minor_ = 0;
  gss::Cred delegated_ = nullptr;
  gss::Ctx handle_ = nullptr;
  gss::BufferDesc output_{0, nullptr};
  gss::Name sourceName_ = nullptr;
  gss::OM_uint32 retFlags_ = 0;
  gss::OM_uint32 timeRec_ = 0;
  plat::String account_;
  plat::String principal_;
};

class GaiDirect : public GssAcceptorImpl {
 public:
  static GaiDirect& instance();

  uint32_t createContext() override;
  void destroyContext(uint32_t id) override;
  void acceptToken(uint32_t id, uint32_t length, const uint8_t* token,
                   AcceptResult& result) override;
  plat::String saveDelegCreds(uint32_t id) override;

 private:
  GssAcceptorContext& find(uint32_t id);

  std::map<uint32_t, std::unique_ptr<GssAcceptorContext>> contexts_;
  uint32_t nextId_ = 0;
};

}  // namespace sso
