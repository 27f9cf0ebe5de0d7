// The server's own operations on the cloud directory: register with a join
// token, renew (and refresh the rendezvous principal), read the directory
// entry, unregister, and wait until a new principal has reached every
// service. One operation at a time, each ending in exactly one callback;
// deleting the object abandons the operation silently. Main thread only.
#pragma once

#include <memory>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/hosted/HostedException.h"
#include "libs/hostedremoteaccess/CapsRequest.h"
#include "libs/hostedremoteaccess/DirectoryRecords.h"
#include "libs/hostedremoteaccess/SCredentialsData.h"

namespace plat {
class JsonValue;
}

namespace hostedremoteaccess {

class CapsClient;
struct ServerDescription;

extern const char* const kCodeDirServerDeleted;      // "DIRServerDeleted"
extern const char* const kCodeDirServerNameTaken;    // "DIRServerNameTaken"
extern const char* const kCodeDirMaxServersReached;  // "DIRMaxServersReached"
extern const char* const kCodeDirNoPrincipal;        // "DIRNoPrincipal"
extern const char* const kCodeDirBadHostname;        // "DIRBadHostname"

// The directory's own errors, of kind Application, or a copy of the
// request's.
class ServerOpsException : public hosted::HostedException {
 public:
  explicit ServerOpsException(const char* code);
  explicit ServerOpsException(const hosted::HostedException& other)
      : hosted::HostedException(kApplication, other) {}
};

class ServerOpsCallback {
 public:
  // A register or renew succeeded; `record` is what the directory returned.
  virtual void registrationComplete(const SCredentialsData& record, bool notAllGroupsAdded) = 0;
  virtual void serverRead(plat::SharedPtr<DirServerEntry> entry) = 0;
  virtual void serverUnregistered() = 0;
  virtual void serverOpFailed(const hosted::HostedException& error) = 0;
  // The directory asked to wait; the request goes again after `delayMs`.
  virtual void serverOpRetrying(int delayMs) = 0;
  virtual ~ServerOpsCallback() = default;
};

class ServerOperations : public CapsRequestCallback, private plat::Timer::Callback {
 public:
  enum State : unsigned {
    kIdle = 0,
    kRegistering = 1,
    kRegisterPropagating = 2,
    kRenewing = 3,
    kRenewPropagating = 4,
    kReading = 5,
    kUnregistering = 6,
  };

  ServerOperations(CapsClient& caps, ServerOpsCallback* callback);
  ~ServerOperations() override;
  ServerOperations(const ServerOperations&) = delete;
  ServerOperations& operator=(const ServerOperations&) = delete;

  // Each needs the object idle (fatal assertion otherwise).
  void registerServer(const char* token, const ServerDescription& description,
                      const char* serverHostId, const plat::StringSet& groupNames);
  void renewServer(const char* serverId, const char* serverSecret,
                   const ServerDescription& description, bool refreshPrincipal);
  void readServer(const char* serverId, CapsCredProvider& creds);
  void readServer(const char* serverId, const char* serverSecret);
  void unregisterServer(const char* serverId, const char* serverSecret);

  State state() const noexcept { return state_; }

 private:
  // CapsRequestCallback
  void requestComplete(CapsRequest* request, plat::MBuf<unsigned char>&& body,
                       const char* contentType) override;
  void requestFailed(CapsRequest* request, const hosted::HostedException& error) override;
  bool acceptStatus(CapsRequest* request, int status) override;
  void requestRetrying(int delayMs) override;
  bool handleTimeout(plat::Timer* timer) override;

  void begin(State next);
  // `secret` null: without credentials.
  void send(const char* method, const char* path, const plat::JsonObject* body, const char* secret);
  void registered(CapsRequest& request, const plat::JsonObject& answer);
  void propagated(State was, const plat::JsonObject& answer);
  void renewed(CapsRequest& request, const plat::JsonObject& answer);
  void renewalWithoutPrincipal();

  CapsClient& caps_;
  ServerOpsCallback* callback_;
  plat::String serverId_;
  plat::String serverSecret_;
  bool refreshPrincipal_ = false;
  SCredentialsData record_;
  bool notAllGroupsAdded_ = false;
  std::unique_ptr<CapsRequest> request_;
  plat::Timer readyTimer_;
  State state_ = kIdle;
};

// The set of conditions the server announces to the directory.
const plat::StringSet& serverConditions();

// The JSON text of a value without line breaks or indentation.
plat::String compactJson(const plat::JsonValue& value);

}  // namespace hostedremoteaccess
