// The one place of a server process that knows whether the server is joined
// to a cloud team and whether its cloud identity works: it builds the cloud
// context and clients, owns the credentials file and the credential manager,
// turns renewal outcomes into a small status, and tells the modules that
// follow the credentials when they changed. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/HostedException.h"
#include "libs/hostedremoteaccess/CapsClient.h"
#include "libs/hostedremoteaccess/CapsUrlSource.h"
#include "libs/hostedremoteaccess/CredentialsStore.h"
#include "libs/hostedremoteaccess/SCredentials.h"

namespace os {
class PersistentStore;
}

namespace hostedremoteaccess {

// What the join manager is built from and reports to (the cloud join
// feature): the cloud configuration, where service addresses come from, the
// update identifier, and a refresh of the modules' cloud status.
class JoinMgrOwner {
 public:
  // Throws plat::Exception when the cloud configuration cannot be used.
  virtual plat::SharedPtr<hosted::HostedContext> loadCloudContext() = 0;
  virtual std::unique_ptr<CapsUrlSourceFactory> makeUrlSources(
      const plat::SharedPtr<hosted::HostedContext>& context, hosted::HostedClient& client) = 0;
  // May throw plat::Exception.
  virtual plat::String readUpdateId() = 0;
  virtual void refreshCloudStatus() = 0;
  virtual ~JoinMgrOwner() = default;
};

enum class JoinStatus { None = 0, General = 1, Network = 2, Principal = 3, Obsolete = 4 };

class JoinMgr : public SCredentialsCallback {
 public:
  // A module that follows the credentials.
  class Callback {
   public:
    virtual void joinMgrCredentialsChanged(bool refreshed) = 0;
    virtual ~Callback() = default;
  };

  // `keyStore` (not owned) is the store of the current server mode. A cloud
  // configuration that cannot be used is logged and kept in initError().
  JoinMgr(JoinMgrOwner* owner, os::PersistentStore& keyStore, const char* serverModeName,
          bool serviceMode);
  ~JoinMgr() override;
  JoinMgr(const JoinMgr&) = delete;
  JoinMgr& operator=(const JoinMgr&) = delete;

  // Removing one that was never added does nothing.
  void addCallback(Callback* callback, bool add);
  // Renewals are scheduled only from here on.
  void start();
  // Reads the credentials file again; true when the identity or the joined
  // state changed (the modules are then told).
  bool reload();
  // Asks the directory for a new principal; only while joined.
  void requestPrincipalRefresh();
  // Joined with a principal that can be used.
  bool canListen() const;

  SCredentials* creds() const noexcept { return creds_.get(); }
  CredentialsStore& store() noexcept { return store_; }
  const plat::SharedPtr<hosted::HostedContext>& context() const noexcept { return context_; }
  hosted::HostedClient* client() const noexcept { return client_.get(); }
  // The same client for those that keep it (the session log); empty when
  // initialisation failed.
  const plat::SharedPtr<hosted::HostedClient>& sharedClient() const noexcept { return client_; }
  CapsClient* capsClient() const noexcept { return capsClient_.get(); }
  // Null unless initialisation failed.
  const plat::String& initError() const noexcept { return initError_; }
  JoinStatus status() const noexcept { return status_; }
  // What the constructor was given, for the commands' own directory
  // requests; the update identifier is null when initialisation failed.
  const plat::String& serverModeName() const noexcept { return serverModeName_; }
  bool serviceMode() const noexcept { return serviceMode_; }
  const plat::String& updateId() const noexcept { return updateId_; }
  // The last general or network renewal failure.
  const hosted::HostedException& lastError() const noexcept { return lastError_; }

 private:
  void credentialsRenewed(bool refreshed) override;
  void credentialsRenewFailed(const hosted::HostedException& error) override;
  void setContextIdentity();
  void notifyCallbacks(bool refreshed);

  JoinMgrOwner* owner_;
  plat::String serverModeName_;
  bool serviceMode_;
  plat::String updateId_;
  std::vector<Callback*> callbacks_;
  CredentialsStore store_;
  plat::SharedPtr<hosted::HostedContext> context_;
  plat::SharedPtr<hosted::HostedClient> client_;
  std::unique_ptr<CapsUrlSourceFactory> urlSources_;
  std::unique_ptr<CapsClient> capsClient_;
  std::unique_ptr<SCredentials> creds_;
  plat::String initError_;
  JoinStatus status_ = JoinStatus::None;
  hosted::HostedException lastError_;
  bool refreshed_ = false;
};

}  // namespace hostedremoteaccess
