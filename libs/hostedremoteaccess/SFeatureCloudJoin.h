// The server feature "CloudJoin": owns the process's join manager, offers the
// membership commands -joincloud, -leavecloud and -cloudstatus (each ends the
// process), and while the server runs starts renewals and gives every core a
// cloud join module.
#pragma once

#include <cstdio>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "libs/hostedremoteaccess/JoinMgr.h"
#include "libs/score/SFeature.h"

namespace hostedremoteaccess {

class SModuleCloudJoin;

class SFeatureCloudJoin : public score::SFeature, private JoinMgrOwner {
 public:
  explicit SFeatureCloudJoin(score::SFeatureManager* manager);
  ~SFeatureCloudJoin() override;

  bool processArg(char*** cursor) override;
  void serverStarted() override;
  void printCommandUsage(FILE* out, bool all) override;
  void coreChanged(score::SModuleMgr* core, bool added) override;
  score::SModule* createModule(score::SModuleMgr* core) override;

  // Every module shows the join manager's state again.
  void refreshModules();
  // Reads the credentials file again; the modules follow a change.
  void reload();

  JoinMgr& joinMgr() noexcept { return joinMgr_; }

  // The modules tell the feature they exist.
  void moduleAdded(SModuleCloudJoin* module, bool add);

 private:
  // JoinMgrOwner
  plat::SharedPtr<hosted::HostedContext> loadCloudContext() override;
  std::unique_ptr<CapsUrlSourceFactory> makeUrlSources(
      const plat::SharedPtr<hosted::HostedContext>& context, hosted::HostedClient& client) override;
  plat::String readUpdateId() override;
  void refreshCloudStatus() override { refreshModules(); }

  // The commands end the process: exit code 0, or a plat::Exception.
  [[noreturn]] void joinCloud(char*** cursor);
  [[noreturn]] void leaveCloud(char*** cursor);
  [[noreturn]] void cloudStatus(char*** cursor);
  // Consumes the command word and `_force`; outside service mode without
  // it the command is refused. Then the administrator check.
  void serviceModeRule(char*** cursor);
  void checkInit() const;
  int commandDisplayNumber() const;

  JoinMgr joinMgr_;
  std::vector<SModuleCloudJoin*> modules_;
};

// The -cloudstatus object: "CloudJoined", "AllowCloudRfb", then the server
// name, server id and team id where set.
plat::String cloudStatusJson(const SCredentialsData& data, bool allowCloudRfb);

}  // namespace hostedremoteaccess
