#include "libs/qorSvr/QorSvrManager.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kqcore/base/kqutil/CmdLineHelp.h"
#include "kqcore/base/kqutil/Usage.h"
#include "kqcore/base/loc/LocaleText.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "libs/qorSvr/QorSvrTranslations.h"
#include "libs/score/SFeature.h"
#include "libs/smisc/SmiscMessages.h"

namespace qorSvr {

namespace {

struct Permission {
  char letter;
  const char* descriptionKey;
  const char* groups;
  const char* param;
};

using MakeFeature = score::SFeature* (*)(score::SFeatureManager* manager);

struct Entry {
  const char* name;
  // The permission letter registered right after the feature, if any.
  const Permission* permission;
  // The feature's own class; a plain switch when null.
  MakeFeature make = nullptr;
};

const Permission kListen{'l', "kqauth_permissions_listen_desc", "fdv", "AudioEnable"};
const Permission kChat{'h', "chat_permission_desc", "fd", "EnableChat"};
const Permission kTransfer{'t', "ft_permission_desc", "fd", "ShareFiles"};
const Permission kPrint{'r', "print_permission_desc", "fd", "EnableRemotePrinting"};
const Permission kRecord{'w', "screenrecorder_permission_desc", "fd", "SessionRecordEnable"};
const Permission kAnnotate{'x', "annotation_permission_desc", "fd", "EnableAnnotation"};

// The list order decides the initialisation passes, option handling, the
// usage lines, module creation and every module walk of a core. Each entry
// is a plain feature until its subsystem replaces it with its own class;
// "UnattendedAccess", "GroupPolicy" and "DisableTrayIcon" are switches and
// stay plain for good.
const Entry kFeatures[] = {
    {"ProductUri", nullptr},
    {"CoreStatus", nullptr},
    {"HostUuid", nullptr},
    {"CloudJoin", nullptr},
    {"UiProcess", nullptr},
    {"AgentParams", nullptr},
    {"ImportOldConfig", nullptr},
    {"ServiceMode", nullptr},
    {"ConfigFile", nullptr},
    {"Clipboard", nullptr},
    {"Bell", nullptr},
    {"CtrlCommsListen", nullptr},
    {"CtrlCommsMisc", nullptr},
    {"QueryConnect", nullptr},
    {"CmdLineConfigFile", nullptr},
    {"ShowStatus", nullptr},
    {"InstanceControl", nullptr},
    {"Proxy", nullptr},
    {"UnattendedAccess", nullptr},
    {"DisplayMode", nullptr},
    {"PowerSettings", nullptr},
    {"UserPasswdVerifier", nullptr},
    {"InteractiveTextVerifier", nullptr},
    {"SecurityTvqAuth", nullptr},
    {"RsaKeyFile", nullptr},
    {"CloudAccess", nullptr},
    {"Vessin", nullptr},
    {"PermissionsControl", nullptr},
    {"Rfb6", nullptr},
    {"Audio", &kListen},
    {"UdpRelay", nullptr},
    {"Permissions", nullptr},
    {"SystemAuth", nullptr},
    {"RadiusAuth", nullptr},
    {"PubkeyAuth", nullptr},
    {"ExtendedTvqAuth", nullptr},
    {"FloorControl", nullptr},
    {"Chat", &kChat},
    {"FileTransfer", &kTransfer},
    {"Fops", nullptr},
    {"Printing", &kPrint},
    {"MonitorSelect", nullptr},
    {"ScreenRecorder", &kRecord},
    {"Annotation", &kAnnotate},
    {"SecurityNone", nullptr},
    {"SecurityNoneCiphers", nullptr},
    {"SecurityRA2", nullptr},
    {"SecurityRA4", nullptr},
    {"SingleSignOn", nullptr},
    {"MaxEncryption", nullptr},
    {"RootSecurity", nullptr},
    {"AddClient", nullptr},
    {"GroupPolicy", nullptr},
    {"GuestLogin", nullptr},
    {"DisableTrayIcon", nullptr},
    {"Dscp", nullptr},
    {"IpListen", nullptr},
    {"TcpListen", nullptr},
    {"UdpListen", nullptr},
    {"Zeroconf", nullptr},
    {"BindToAddress", nullptr},
    {"ConnTransfer", nullptr},
    {"DuoAuth", nullptr},
    {"DynamicResolution", nullptr},
    {"SessionLog", nullptr},
    {"MultiSurface", nullptr},
};
constexpr int kFeatureCount = int(sizeof(kFeatures) / sizeof(kFeatures[0]));

// Once per process, released at exit.
std::vector<std::unique_ptr<kqauth::PermissionRegistration>>& permissions() {
  static std::vector<std::unique_ptr<kqauth::PermissionRegistration>> list;
  return list;
}

void registerPermission(const Permission& p) {
  if (kqauth::lookupPermissionDefn(p.letter)) return;
  permissions().push_back(std::make_unique<kqauth::PermissionRegistration>(
      p.letter, p.descriptionKey, p.groups, p.param));
}

}  // namespace

QorSvrManager::QorSvrManager(uint32_t displayNumber, uint32_t instanceNumber)
    : score::ServerManager(displayNumber, instanceNumber) {
  registerTranslations();
  smisc::registerTranslations();
  kqauth::registerKqauthMessages();
  for (const Entry& e : kFeatures) {
    if (e.make)
      e.make(this);
    else
      new score::SFeature(e.name, this);
    if (e.permission) registerPermission(*e.permission);
  }
  // Every feature is enabled before any initialisation pass; no core exists
  // yet, so no module is made here.
  setAllEnabled(true);
  runInitPasses();
}

int QorSvrManager::featureCount() {
  return kFeatureCount;
}

const char* QorSvrManager::featureName(int index) {
  return kFeatures[index].name;
}

void QorSvrManager::processCommandLine(char** cursor) {
  score::ServerManager::processCommandLine(cursor, &QorSvrManager::printUsage);
}

void QorSvrManager::printUsage(int mode, plat::Configuration* group) {
  FILE* out = stdout;
  if (mode == plat::Configuration::kHelpXml) {
    kqutil::printXmlUsage(*group, out);
    std::fflush(out);
    std::exit(1);
  }
  bool all = mode == plat::Configuration::kHelpAll;
  kqutil::printAbout(out);

  const char* label = LOC_TRANSLATE("plat_usage_label");
  const char* program = os::AppInfo::getApp(true);
  std::fprintf(out, "%s %s [OPTION...]\n", label, program);
  std::fprintf(out, "%*s%s [MODE] [OPTION...] COMMAND\n\n", int(std::strlen(label)) + 1, "",
               program);

  std::fprintf(out, "%s\n", LOC_TRANSLATE("tvqserver_usage_modes_list"));
  score::SFeature::printUsageLine(out, "  -virtual", LOC_TRANSLATE("tvqserver_usage_virtual_mode"),
                                  80);
  score::SFeature::printUsageLine(out, "  -service", LOC_TRANSLATE("tvqserver_usage_service_mode"),
                                  80);
  std::fprintf(out, "\n%s\n", LOC_TRANSLATE("tvqserver_usage_commands_list"));
  score::SFeature::printUsageLine(out, "  -h[elp] [all]", LOC_TRANSLATE("plat_usage_help"), 80);

  auto* self = static_cast<score::ServerManager*>(score::SFeatureManager::instance());
  self->printCommandUsage(out, all);

  std::fprintf(
      out, "\n%s\n",
      loc::wrapText(LOC_TRANSLATE("plat_configuration_option_usage_with_extra"), 80, 0).c_str());
  self->printOptionUsage(out, all);
  std::fprintf(out, "\n");

  kqutil::printUsage(*group, all, !score::SFeature::isServiceWithoutRoot(), out);
  std::fflush(out);
  std::exit(1);
}

}  // namespace qorSvr
