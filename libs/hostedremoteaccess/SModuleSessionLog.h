// Reports the life of viewer connections to the cloud's session log while
// the server is joined: authentication success and failure, failed
// connections and their end. Only brokered connections unless
// `_SessionLogDirect` is set. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/libs/svr/ConnNotifier.h"
#include "libs/hosted/HostedAuditRequest.h"
#include "libs/hosted/HostedSessionLog.h"
#include "libs/hostedremoteaccess/JoinMgr.h"
#include "libs/score/SModule.h"

namespace io {
class Io;
}

namespace plat {
class BoolParameter;
}

namespace hosted {
class HostedDiscovery;
}

namespace score {
class SModuleMgr;
}

namespace hostedremoteaccess {

// `_SessionLogDirect`: report connections that did not come through the
// cloud too.
plat::BoolParameter& sessionLogDirectParam();

class SModuleSessionLog : public score::SModule,
                          public svr::ConnNotifier::Callback,
                          public JoinMgr::Callback,
                          public hosted::HostedAuditCallback {
 public:
  SModuleSessionLog(score::SModuleMgr* core, JoinMgr& joinMgr);
  ~SModuleSessionLog() override;
  SModuleSessionLog(const SModuleSessionLog&) = delete;
  SModuleSessionLog& operator=(const SModuleSessionLog&) = delete;

  // Null while the server is not joined.
  hosted::HostedSessionLog* sessionLog() const noexcept { return sessionLog_.get(); }

  // JoinMgr::Callback
  void joinMgrCredentialsChanged(bool refreshed) override;
  // svr::ConnNotifier::Callback
  void stateChanged(svr::SConn* conn, uint32_t state) override;
  void closed(svr::SConn* conn, uint32_t lastState) override;
  void permissionsChanged(svr::SConn*, const kqauth::Permissions&) override {}
  // hosted::HostedAuditCallback
  void auditComplete() override;
  void auditFailed(const hosted::HostedException& error) override;

  // The text logged for a failed event: what follows the message's first
  // ":" and the blanks after it; empty without a ":".
  static plat::String auditErrorText(const char* message);
  // The record of one event; `reason` adds the connection's close reason,
  // `permissions` the session's permissions.
  hosted::SessionLogRecord makeRecord(svr::SConn* conn, bool reason, bool permissions) const;
  // What the transport tells: the connection type, the Vessin flag and the
  // addresses (a brokered connection's viewer id, e-mail and endpoint; a
  // socket's two addresses).
  static void addTransport(hosted::SessionLogRecord& r, io::Io* io);

 private:
  void setupSessionLog();
  bool reported(svr::SConn* conn) const;

  score::SModuleMgr* core_;
  JoinMgr& joinMgr_;
  plat::SharedPtr<hosted::HostedDiscovery> discovery_;
  std::unique_ptr<hosted::HostedSessionLog> sessionLog_;
};

}  // namespace hostedremoteaccess
