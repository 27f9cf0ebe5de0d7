#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocaleText.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hostedremoteaccess/AllowCloudRfb.h"
#include "libs/hostedremoteaccess/BootstrapInfoUrlSource.h"
#include "libs/hostedremoteaccess/CloudConfig.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"
#include "libs/hostedremoteaccess/SModuleCloudJoin.h"
#include "libs/hostedremoteaccess/ServerRegistrationApp.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/FeatureHostUuid.h"
#include "libs/smisc/MissingArgument.h"

namespace hostedremoteaccess {

namespace {

[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();

bool serviceMode() {
  return score::serverMode() == score::kModeService;
}

[[noreturn]] void endCommand() {
  std::fflush(stdout);
  std::exit(0);
}

// Where a process without configuration directories keeps nothing: the
// join manager then fails to start with the store's own error, and the
// server runs on without the cloud.
class NoStore : public os::PersistentStore {
 public:
  bool get(const char*, plat::MBuf<unsigned char>&) override { return false; }
  void set(const char*, const plat::MBuf<unsigned char>&) override {
    throw plat::Exception("No configuration directory for the persistent store");
  }
  void remove(const char*) override {}
};

os::PersistentStore& cloudStoreOrNone() {
  try {
    return getCloudStore(serviceMode());
  } catch (const plat::Exception&) {
    static NoStore none;
    return none;
  }
}

[[noreturn]] void throwBadArgument(const char* arg) {
  throw plat::Exception(loc::formatWith(LOC_TRANSLATE_RAW("plat_bad_argument"), arg).c_str());
}

}  // namespace

plat::String cloudStatusJson(const SCredentialsData& data, bool allowCloudRfb) {
  plat::JsonObject status;
  status.setBool("CloudJoined", data.isJoined());
  status.setBool("AllowCloudRfb", allowCloudRfb);
  if (!data.serverName.isNull()) status.setString("ServerName", data.serverName);
  if (!data.serverId.isNull()) status.setString("ServerId", data.serverId);
  if (!data.team.id.isNull()) status.setString("TeamId", data.team.id);
  return plat::JsonValue::toString(status);
}

SFeatureCloudJoin::SFeatureCloudJoin(score::SFeatureManager* manager)
    : score::SFeature("CloudJoin", manager),
      joinMgr_(this, cloudStoreOrNone(), score::modeName(), serviceMode()) {}

SFeatureCloudJoin::~SFeatureCloudJoin() = default;

plat::SharedPtr<hosted::HostedContext> SFeatureCloudJoin::loadCloudContext() {
  return loadCloudConfig(getCloudStore(serviceMode()));
}

std::unique_ptr<CapsUrlSourceFactory> SFeatureCloudJoin::makeUrlSources(
    const plat::SharedPtr<hosted::HostedContext>& context, hosted::HostedClient& client) {
  return std::make_unique<BootstrapInfoUrlSourceFactory>(*context, client);
}

plat::String SFeatureCloudJoin::readUpdateId() {
  // Only the service keeps a new identifier.
  return smisc::readUpdateId(!serviceMode());
}

void SFeatureCloudJoin::moduleAdded(SModuleCloudJoin* module, bool add) {
  if (add)
    modules_.push_back(module);
  else
    std::erase(modules_, module);
}

void SFeatureCloudJoin::refreshModules() {
  for (SModuleCloudJoin* m : std::vector<SModuleCloudJoin*>(modules_)) m->statusChanged();
}

void SFeatureCloudJoin::reload() {
  if (joinMgr_.reload()) refreshModules();
}

void SFeatureCloudJoin::serverStarted() {
  joinMgr_.start();
}

void SFeatureCloudJoin::coreChanged(score::SModuleMgr* core, bool added) {
  if (SCredentials* creds = joinMgr_.creds())
    creds->setDisplayNumber(
        added && score::serverMode() == score::kModeVirtual ? int(core->getDisplayNumber()) : -1);
  score::SFeature::coreChanged(core, added);
}

score::SModule* SFeatureCloudJoin::createModule(score::SModuleMgr* core) {
  return new SModuleCloudJoin(core, this);
}

void SFeatureCloudJoin::printCommandUsage(FILE* out, bool) {
  plat::DString join = loc::formatWith(LOC_TRANSLATE_RAW("hostedremoteaccess_joincloud_usage"),
                                       "JOIN-TOKEN", "GROUP-NAME", "NAME");
  plat::String entry = plat::String::format(
      "  -joincloud JOIN-TOKEN [-joingroup GROUP-NAME]... [-joinname NAME] [-rejoin]\n"
      "                          %s",
      join.c_str());
  std::fprintf(out, "%s\n", loc::wrapText(entry, 79, 26).c_str());
  printUsageLine(out, "  -leavecloud", LOC_TRANSLATE("hostedremoteaccess_leavecloud_usage"));
  printUsageLine(out, "  -cloudstatus", LOC_TRANSLATE("hostedremoteaccess_cloudstatus_usage"));
}

bool SFeatureCloudJoin::processArg(char*** cursor) {
  const char* arg = **cursor;
  if (strcasecmp(arg, "-joincloud") == 0) joinCloud(cursor);
  if (strcasecmp(arg, "-leavecloud") == 0) leaveCloud(cursor);
  if (strcasecmp(arg, "-cloudstatus") == 0) cloudStatus(cursor);
  return false;
}

void SFeatureCloudJoin::serviceModeRule(char*** cursor) {
  const char* command = **cursor;
  char* next = (*cursor)[1];
  if (next && std::strcmp(next, "_force") == 0) {
    ++*cursor;
  } else if (!serviceMode()) {
    const char* exe = os::getExecutablePath();
    plat::String program = plat::pathBaseName(exe ? exe : "ktvqserver-x11");
    plat::String instead = plat::String::format("%s -service %s", program.c_str(), command);
    throw plat::Exception(
        plat::String::format(
            "%s\n%s", LOC_TRANSLATE("hostedremoteaccess_joincloud_serviceonly"),
            loc::formatWith(LOC_TRANSLATE_RAW("hostedremoteaccess_joincloud_runinstead"),
                            instead.c_str())
                .c_str())
            .c_str());
  }
  requireAdmin();
}

void SFeatureCloudJoin::checkInit() const {
  if (!joinMgr_.initError().isNull()) throw plat::Exception(joinMgr_.initError());
}

int SFeatureCloudJoin::commandDisplayNumber() const {
  return score::serverMode() == score::kModeVirtual ? int(getServerManager()->getDisplayNumber())
                                                    : -1;
}

void SFeatureCloudJoin::joinCloud(char*** cursor) {
  serviceModeRule(cursor);
  const char* token = (*cursor)[1];
  if (!token) smisc::throwMissingArgument("-joincloud");
  ++*cursor;
  plat::StringSet groups;
  plat::String name;
  bool rejoin = false;
  while (const char* arg = (*cursor)[1]) {
    ++*cursor;
    bool group = strcasecmp(arg, "-joingroup") == 0;
    if (group || strcasecmp(arg, "-joinname") == 0) {
      const char* value = (*cursor)[1];
      if (!value) smisc::throwMissingArgument(arg);
      ++*cursor;
      if (group)
        groups.insert(plat::String(value));
      else
        name = plat::String(value);
    } else if (strcasecmp(arg, "-rejoin") == 0) {
      rejoin = true;
    } else {
      throwBadArgument(arg);
    }
  }
  checkInit();
  ServerRegistrationApp app(joinMgr_);
  if (app.joinUnlessJoined(token, groups, name.isNull() ? nullptr : name.c_str(),
                           commandDisplayNumber(), rejoin))
    std::printf("%s\n", LOC_TRANSLATE("hostedremoteaccess_joincloud_alreadyjoined"));
  endCommand();
}

void SFeatureCloudJoin::leaveCloud(char*** cursor) {
  serviceModeRule(cursor);
  checkInit();
  ServerRegistrationApp app(joinMgr_);
  app.leave();
  endCommand();
}

void SFeatureCloudJoin::cloudStatus(char*** cursor) {
  serviceModeRule(cursor);
  checkInit();
  {
    ServerRegistrationApp app(joinMgr_);
    app.statusRefresh(commandDisplayNumber());
  }
  std::printf("%s\n",
              cloudStatusJson(joinMgr_.creds()->data(), allowCloudRfbParam().getValue()).c_str());
  endCommand();
}

}  // namespace hostedremoteaccess
