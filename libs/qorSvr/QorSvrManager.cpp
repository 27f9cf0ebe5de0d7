/*
 * Builds the server's feature set from one ordered table and prints the program's usage text. The
 * constructor registers the translations, walks the table to create each feature and its
 * permission letter, then enables everything and runs the initialisation passes. A feature that
 * depends on another looks it up by name in the manager while it is being created, so the table
 * order is also the dependency order. Command line handling stays in the base class, which is
 * given printUsage() as a callback; that function is static and reaches the manager through the
 * global instance.
 */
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
#include "libs/annotation/server/SFeatureAnnotation.h"
#include "libs/chat/SModuleChat.h"
#include "libs/flrCtrl/SFeatureFloorControl.h"
#include "libs/fops/SFeatureFops.h"
#include "libs/ft/SFeatureFileTransfer.h"
#include "libs/hostedremoteaccess/SFeatureCloudAccess.h"
#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/hostedremoteaccess/SFeatureSessionLog.h"
#include "libs/hostedremoteaccess/SFeatureVessin.h"
#include "libs/intText/duo/SFeatureDuoAuth.h"
#include "libs/intText/radius/SFeatureRadiusAuth.h"
#include "libs/intText/svr/SFeatureInteractiveTextVerifier.h"
#include "libs/print/SFeaturePrinting.h"
#include "libs/pubKey/svr/SFeaturePubkeyAuth.h"
#include "libs/qorSvr/QorSvrTranslations.h"
#include "libs/score/SFeature.h"
#include "libs/screenrecorder/SModuleScreenRecorder.h"
#include "libs/smisc/FeatureAddClient.h"
#include "libs/smisc/FeatureAgentParams.h"
#include "libs/smisc/FeatureCmdLineConfigFile.h"
#include "libs/smisc/FeatureConfigFile.h"
#include "libs/smisc/FeatureConnTransfer.h"
#include "libs/smisc/FeatureHostUuid.h"
#include "libs/smisc/FeatureImportOldConfig.h"
#include "libs/smisc/FeatureMaxEncryption.h"
#include "libs/smisc/FeatureMonitorSelect.h"
#include "libs/smisc/FeatureMultiSurface.h"
#include "libs/smisc/FeatureProxy.h"
#include "libs/smisc/FeatureRootSecurity.h"
#include "libs/smisc/FeatureRsaKey.h"
#include "libs/smisc/FeatureSecurityNone.h"
#include "libs/smisc/FeatureSecurityNoneCiphers.h"
#include "libs/smisc/FeatureSecurityRA2.h"
#include "libs/smisc/FeatureSecurityRA4.h"
#include "libs/smisc/FeatureSecurityTvqAuth.h"
#include "libs/smisc/FeatureServiceMode.h"
#include "libs/smisc/FeatureShowStatus.h"
#include "libs/smisc/FeatureSystemAuth.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"
#include "libs/smisc/SFeatureAudio.h"
#include "libs/smisc/SFeatureCtrlCommsMisc.h"
#include "libs/smisc/SFeatureDynamicResolution.h"
#include "libs/smisc/SFeatureInstanceControl.h"
#include "libs/smisc/SFeaturePermissions.h"
#include "libs/smisc/SFeaturePowerSettings.h"
#include "libs/smisc/SFeatureRfb6.h"
#include "libs/smisc/SModuleBell.h"
#include "libs/smisc/SModuleBindToAddress.h"
#include "libs/smisc/SModuleClipboard.h"
#include "libs/smisc/SModuleCoreStatus.h"
#include "libs/smisc/SModuleCtrlCommsListen.h"
#include "libs/smisc/SModuleDscp.h"
#include "libs/smisc/SModuleGuestLogin.h"
#include "libs/smisc/SModuleIpListen.h"
#include "libs/smisc/SModuleProductUri.h"
#include "libs/smisc/SModuleQueryConnect.h"
#include "libs/smisc/SModuleTcpListen.h"
#include "libs/smisc/SModuleUdpListen.h"
#include "libs/smisc/SModuleUiProcess.h"
#include "libs/smisc/SmiscMessages.h"
#include "libs/smisc/tx/SFeatureDisplayMode.h"
#include "libs/sso/FeatureSingleSignOn.h"
#include "libs/zeroconf/SModuleZeroconf.h"

namespace qorSvr {

namespace {

// What registerPermission() hands on to a kqauth::PermissionRegistration, field by field. The
// strings are literals and live as long as the process.
struct Permission {
  // The key of a permission: a letter that is already defined is not registered again, so a new
  // entry needs one that no other permission uses.
  char letter;
  const char* descriptionKey;
  const char* groups;
  const char* param;
};

using MakeFeature = score::SFeature* (*)(score::SFeatureManager* manager);

// One row of the feature table. The name is given to the feature only when `make` is null; a class
// made by `make` is not told it, while featureName() reports this one in both cases. The two
// should therefore agree, as the lookups below go by name.
struct Entry {
  const char* name;
  // The permission letter registered right after the feature, if any.
  const Permission* permission;
  // The feature's own class; a plain switch when null.
  MakeFeature make = nullptr;
};

// Usable only from table entries after "UserPasswdVerifier", since an earlier one would search
// before that feature exists. The cast yields null, not an error, when what is found has another
// class, so a wrong order or a changed class shows up as a null argument to the feature being
// made.
smisc::FeatureUserPasswdVerifier* verifierFeature(score::SFeatureManager* m) {
  return dynamic_cast<smisc::FeatureUserPasswdVerifier*>(m->findFeature("UserPasswdVerifier"));
}

// Serves SystemAuth, RadiusAuth and DuoAuth, which must stay below "InteractiveTextVerifier" in
// the table. As with verifierFeature(), a failed cast gives null.
intText::SFeatureInteractiveTextVerifier* interactiveTextFeature(score::SFeatureManager* m) {
  return dynamic_cast<intText::SFeatureInteractiveTextVerifier*>(
      m->findFeature("InteractiveTextVerifier"));
}

// Asks for the class FeatureRsaKey although the table creates a FeatureRsaKeyFile under this name,
// so the features that use the key depend on the more general class only.
smisc::FeatureRsaKey* rsaKeyFeature(score::SFeatureManager* m) {
  return dynamic_cast<smisc::FeatureRsaKey*>(m->findFeature("RsaKeyFile"));
}

// The table points to these constants and does not copy them, so they have to be defined before
// it. This one belongs to "Audio"; the others, in order, to "Chat", "FileTransfer", "Printing",
// "ScreenRecorder" and "Annotation".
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
    {"ProductUri", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // The constructor ignores the pointer returned here and in the other entries. A feature is
       // reached afterwards through the manager it was given, by findFeature().
       return new smisc::SFeatureProductUri(m);
     }},
    {"CoreStatus", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::SFeatureCoreStatus(m);
     }},
    {"HostUuid", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::FeatureHostUuid(m); }},
    {"CloudJoin", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // Has to stay above "CloudAccess", "Vessin" and "SessionLog", which look it up by this name
       // while they are being created.
       return new hostedremoteaccess::SFeatureCloudJoin(m);
     }},
    {"UiProcess", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::FeatureUiProcess(m); }},
    {"AgentParams", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::FeatureAgentParams(m);
     }},
    {"ImportOldConfig", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::FeatureImportOldConfig(m);
     }},
    {"ServiceMode", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::FeatureServiceMode(m);
     }},
    {"ConfigFile", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::FeatureConfigFile(m); }},
    {"Clipboard", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::SFeatureClipboard(m); }},
    {"Bell", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::SFeatureBell(m); }},
    {"CtrlCommsListen", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::SFeatureCtrlCommsListen(m);
     }},
    {"CtrlCommsMisc", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::SFeatureCtrlCommsMisc(m);
     }},
    {"QueryConnect", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // "Vessin" further down looks this one up and casts it to exactly this class, so neither
       // the name nor the class can change here alone.
       return new smisc::SFeatureQueryConnect(m);
     }},
    {"CmdLineConfigFile", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::FeatureCmdLineConfigFile(m);
     }},
    {"ShowStatus", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::FeatureShowStatus(m); }},
    {"InstanceControl", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::SFeatureInstanceControl(m);
     }},
    {"Proxy", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::FeatureProxy(m); }},
    {"UnattendedAccess", nullptr},
    {"DisplayMode", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::SFeatureDisplayMode(m);
     }},
    {"PowerSettings", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::SFeaturePowerSettings(m);
     }},
    {"UserPasswdVerifier", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // Six later entries receive this object through verifierFeature(): SecurityTvqAuth,
       // SystemAuth, SecurityNone, SecurityRA2, SingleSignOn and GuestLogin. Moving it below one
       // of them would leave that one without its verifier.
       return new smisc::FeatureUserPasswdVerifier(m);
     }},
    {"InteractiveTextVerifier", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // Must come before "SystemAuth", "RadiusAuth" and "DuoAuth", which are handed this object
       // through interactiveTextFeature().
       return new intText::SFeatureInteractiveTextVerifier(m);
     }},
    {"SecurityTvqAuth", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // The verifier is looked up once, at creation, so this entry has to follow
       // "UserPasswdVerifier".
       return new smisc::FeatureSecurityTvqAuth(m, verifierFeature(m));
     }},
    {"RsaKeyFile", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::FeatureRsaKeyFile(m); }},
    {"CloudAccess", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // Depends on two earlier entries, "CloudJoin" near the top and "RsaKeyFile" just above. It
       // is looked up in turn by "UdpRelay", so it sits between them.
       return new hostedremoteaccess::SFeatureCloudAccess(
           m, dynamic_cast<hostedremoteaccess::SFeatureCloudJoin*>(m->findFeature("CloudJoin")),
           rsaKeyFeature(m));
     }},
    {"Vessin", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // Needs "CloudJoin" and "QueryConnect", both created well before this point. Each cast
       // gives null if the entry of that name is made with a different class.
       return new hostedremoteaccess::SFeatureVessin(
           m, dynamic_cast<hostedremoteaccess::SFeatureCloudJoin*>(m->findFeature("CloudJoin")),
           dynamic_cast<smisc::SFeatureQueryConnect*>(m->findFeature("QueryConnect")));
     }},
    {"PermissionsControl", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new smisc::SFeaturePermissionsControl(m);
     }},
    {"Rfb6", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::SFeatureRfb6(m); }},
    {"Audio", &kListen,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::SFeatureAudio(m); }},
    {"UdpRelay", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // Needs the CloudAccess feature itself, not the CloudJoin one that the other
       // hostedremoteaccess entries take, so it must stay below "CloudAccess".
       return new hostedremoteaccess::SFeatureUdpRelay(
           m,
           dynamic_cast<hostedremoteaccess::SFeatureCloudAccess*>(m->findFeature("CloudAccess")));
     }},
    {"Permissions", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // When the first manager of a process gets here, the loop has registered just one letter,
       // 'l' from "Audio". The letters h, t, r, w and x follow with later entries, so this
       // feature's constructor cannot count on finding them.
       return new smisc::SFeaturePermissions(m);
     }},
    {"SystemAuth", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // Takes both verifiers, the password one first. Both entries are further up, so the two
       // lookups can find them.
       return new smisc::FeatureSystemAuth(m, verifierFeature(m), interactiveTextFeature(m));
     }},
    {"RadiusAuth", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       // Depends on the interactive text verifier alone, unlike "SystemAuth" above, which takes
       // the password verifier as well.
       return new intText::SFeatureRadiusAuth(m, interactiveTextFeature(m));
     }},
    {"PubkeyAuth", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* {
       return new pubKey::SFeaturePubkeyAuth(m);
     }},
    {"ExtendedTvqAuth", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::FeatureExtendedTvqAuth(m); }},
    {"FloorControl", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new flrCtrl::SFeatureFloorControl(m); }},
    {"Chat", &kChat,
     [](score::SFeatureManager* m) -> score::SFeature* { return new chat::SFeatureChat(m); }},
    {"FileTransfer", &kTransfer,
     [](score::SFeatureManager* m) -> score::SFeature* { return new ft::SFeatureFileTransfer(m); }},
    {"Fops", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new fops::SFeatureFops(m); }},
    {"Printing", &kPrint,
     [](score::SFeatureManager* m) -> score::SFeature* { return new print::SFeaturePrinting(m); }},
    {"MonitorSelect", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::FeatureMonitorSelect(m); }},
    {"ScreenRecorder", &kRecord,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new screenrecorder::SFeatureScreenRecorder(m); }},
    {"Annotation", &kAnnotate,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new annotation::SFeatureAnnotation(m); }},
    {"SecurityNone", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::FeatureSecurityNone(m, verifierFeature(m)); }},
    {"SecurityNoneCiphers", nullptr,
     [](score::SFeatureManager* m) -> score::
                                       SFeature* {
                                         // Takes the key and no verifier, whereas "SecurityNone"
                                         // just above takes the verifier and no key.
                                         return new smisc::FeatureSecurityNoneCiphers(
                                             m, rsaKeyFeature(m));
                                       }},
    {"SecurityRA2", nullptr,
     [](score::SFeatureManager* m) -> score::
                                       SFeature* {
                                         // The key comes first here and the verifier second.
                                         return new smisc::FeatureSecurityRA2(m, rsaKeyFeature(m),
                                                                              verifierFeature(m));
                                       }},
    {"SecurityRA4", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::FeatureSecurityRA4(m, rsaKeyFeature(m)); }},
    {"SingleSignOn", nullptr,
     [](score::SFeatureManager* m) -> score::
                                       SFeature* {
                                         // Same two dependencies in the same order as
                                         // "SecurityRA2"; both were created much earlier in the
                                         // table.
                                         return new sso::FeatureSingleSignOn(m, rsaKeyFeature(m),
                                                                             verifierFeature(m));
                                       }},
    {"MaxEncryption", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::FeatureMaxEncryption(m); }},
    {"RootSecurity", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::FeatureRootSecurity(m, rsaKeyFeature(m)); }},
    {"AddClient", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::FeatureAddClient(m); }},
    {"GroupPolicy", nullptr},
    {"GuestLogin", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::FeatureGuestLogin(m, verifierFeature(m)); }},
    {"DisableTrayIcon", nullptr},
    {"Dscp", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::FeatureDscp(m); }},
    {"IpListen", nullptr,
     [](score::SFeatureManager* m) -> score::SFeature* { return new smisc::FeatureIpListen(m); }},
    {"TcpListen", nullptr,
     [](score::SFeatureManager* m) -> score::
                                       SFeature* {
                                         // Uses the static find() of FeatureIpListen in place of a
                                         // lookup by name and cast. "IpListen" is the entry right
                                         // above and has to stay before this one, "UdpListen" and
                                         // "BindToAddress".
                                         return new smisc::FeatureTcpListen(
                                             m, smisc::FeatureIpListen::find(m));
                                       }},
    {"UdpListen", nullptr,
     [](score::SFeatureManager* m) -> score::
                                       SFeature* {
                                         // Gets its IpListen feature in the same way as
                                         // "TcpListen", so both listeners are built on the same
                                         // object.
                                         return new smisc::FeatureUdpListen(
                                             m, smisc::FeatureIpListen::find(m));
                                       }},
    {"Zeroconf", nullptr,
     [](score::SFeatureManager* m)
         -> score::
             SFeature* {
               // Casts to the general feature class only, so whatever kind of feature stands under
               // these two names will do, even a plain switch. Both listeners must already exist,
               // which is why this entry follows them.
               return new zeroconf::SFeatureZeroconf(
                   m, dynamic_cast<score::SFeature*>(m->findFeature("TcpListen")),
                   dynamic_cast<score::SFeature*>(m->findFeature("UdpListen")));
             }},
    {"BindToAddress", nullptr,
     [](score::SFeatureManager* m) -> score::
                                       SFeature* {
                                         // The third user of the IpListen feature; it does not
                                         // depend on the TCP or UDP entries between them.
                                         return new smisc::FeatureBindToAddress(
                                             m, smisc::FeatureIpListen::find(m));
                                       }},
    {"ConnTransfer", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::FeatureConnTransfer(m); }},
    {"DuoAuth", nullptr,
     [](score::SFeatureManager* m) -> score::
                                       SFeature* {
                                         // Far from the other authentication entries, but bound by
                                         // the same rule: "InteractiveTextVerifier" has to come
                                         // first.
                                         return new intText::SFeatureDuoAuth(
                                             m, interactiveTextFeature(m));
                                       }},
    {"DynamicResolution", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::SFeatureDynamicResolution(m); }},
    {"SessionLog", nullptr,
     [](score::SFeatureManager* m) -> score::
                                       SFeature* {
                                         // Looks up "CloudJoin", the same object that
                                         // "CloudAccess" and "Vessin" were given.
                                         return new hostedremoteaccess::SFeatureSessionLog(
                                             m,
                                             dynamic_cast<hostedremoteaccess::SFeatureCloudJoin*>(
                                                 m->findFeature("CloudJoin")));
                                       }},
    {"MultiSurface", nullptr,
     [](score::SFeatureManager* m)
         -> score::SFeature* { return new smisc::FeatureMultiSurface(m); }},
};
// Derived from the array, so adding or removing an entry needs no change here. Valid indexes run
// from 0 to one less than this.
constexpr int kFeatureCount = int(sizeof(kFeatures) / sizeof(kFeatures[0]));

// Once per process, released at exit.
std::vector<std::unique_ptr<kqauth::PermissionRegistration>>& permissions() {
  // Made on the first call and shared by all managers of the process, so the registrations outlive
  // the manager that caused them. The reference returned lets registerPermission() append to the
  // list.
  static std::vector<std::unique_ptr<kqauth::PermissionRegistration>> list;
  return list;
}

// Called for each table entry that has a permission, and harmless to repeat with the same letter.
void registerPermission(const Permission& p) {
  // The first definition of a letter wins. A second manager in the same process walks the table
  // again and would otherwise register all six letters twice.
  if (kqauth::lookupPermissionDefn(p.letter)) return;
  // The object is stored because a registration held by a temporary pointer would be destroyed at
  // the end of this statement.
  permissions().push_back(std::make_unique<kqauth::PermissionRegistration>(
      p.letter, p.descriptionKey, p.groups, p.param));
}

}  // namespace

// The base class is complete before the body runs, so each feature can be given `this` as its
// manager. The steps below depend on their order: texts, features with their permissions,
// enabling, initialisation.
QorSvrManager::QorSvrManager(uint32_t displayNumber, uint32_t instanceNumber)
    : score::ServerManager(displayNumber, instanceNumber) {
  // The three sets of texts go in first, before any feature is created and before the permissions,
  // which name their descriptions by key.
  registerTranslations();
  smisc::registerTranslations();
  kqauth::registerKqauthMessages();
  // Strictly in table order. For "TcpListen", for example, the loop has already created
  // "IpListen", so the lookup inside its factory can succeed.
  for (const Entry& e : kFeatures) {
    // Without a factory the entry becomes a plain score::SFeature carrying the table's name. Three
    // entries take this path: "UnattendedAccess", "GroupPolicy" and "DisableTrayIcon".
    if (e.make)
      e.make(this);
    else
      new score::SFeature(e.name, this);
    if (e.permission) registerPermission(*e.permission);
  }
  // Every feature is enabled before any initialisation pass; no core exists
  // yet, so no module is made here.
  setAllEnabled(true);
  // Comes last because the passes need the complete set of features; one created after this call
  // would have missed them.
  runInitPasses();
}

// Together with featureName() this lets a caller list the table without a manager: both read the
// constant array only.
int QorSvrManager::featureCount() {
  return kFeatureCount;
}

// The index must be from 0 to featureCount() - 1; it is not checked. The text is a literal from
// the table, so the caller neither frees nor copies it to keep it.
const char* QorSvrManager::featureName(int index) {
  return kFeatures[index].name;
}

void QorSvrManager::processCommandLine(char** cursor) {
  // Names the base class explicitly, as the function of the same name here would otherwise call
  // itself or hide it. It adds nothing but the callback that prints this program's usage.
  score::ServerManager::processCommandLine(cursor, &QorSvrManager::printUsage);
}

// Does not return: both ways through end in exit(1), for requested help too. Callers must not
// count on code after it, and scripts see status 1.
void QorSvrManager::printUsage(int mode, plat::Configuration* group) {
  FILE* out = stdout;
  // The XML form leaves before the heading and the mode and command lists, so this function adds
  // no plain text to the XML on standard output.
  if (mode == plat::Configuration::kHelpXml) {
    kqutil::printXmlUsage(*group, out);
    std::fflush(out);
    std::exit(1);
  }
  // Anything that is neither XML nor "all" gets the short form. The flag is passed on to the
  // command, option and parameter printers below, which are called in both cases.
  bool all = mode == plat::Configuration::kHelpAll;
  kqutil::printAbout(out);

  const char* label = LOC_TRANSLATE("plat_usage_label");
  const char* program = os::AppInfo::getApp(true);
  std::fprintf(out, "%s %s [OPTION...]\n", label, program);
  // Prints an empty string padded to the label's length plus one, so the program name stands under
  // the one above. A label of 6 characters gives 7 blanks, and both names start in column 8.
  std::fprintf(out, "%*s%s [MODE] [OPTION...] COMMAND\n\n", int(std::strlen(label)) + 1, "",
               program);

  std::fprintf(out, "%s\n", LOC_TRANSLATE("tvqserver_usage_modes_list"));
  score::SFeature::printUsageLine(out, "  -virtual", LOC_TRANSLATE("tvqserver_usage_virtual_mode"),
                                  80);
  score::SFeature::printUsageLine(out, "  -service", LOC_TRANSLATE("tvqserver_usage_service_mode"),
                                  80);
  std::fprintf(out, "\n%s\n", LOC_TRANSLATE("tvqserver_usage_commands_list"));
  score::SFeature::printUsageLine(out, "  -h[elp] [all]", LOC_TRANSLATE("plat_usage_help"), 80);

  // A static function has no `this`, so a manager must exist by now. The cast is not checked at
  // run time: it relies on the global instance being a ServerManager, as the one built by this
  // class is.
  auto* self = static_cast<score::ServerManager*>(score::SFeatureManager::instance());
  // Commands come from the features themselves, so a new table entry can add to this list without
  // a change here. The two modes and the help line above are written out by hand.
  self->printCommandUsage(out, all);

  // The wrapped text is a temporary string that lives until the end of this whole statement, so
  // its c_str() is valid during the call. Keeping the pointer in a variable for later use would
  // leave it dangling.
  std::fprintf(
      out, "\n%s\n",
      loc::wrapText(LOC_TRANSLATE("plat_configuration_option_usage_with_extra"), 80, 0).c_str());
  self->printOptionUsage(out, all);
  std::fprintf(out, "\n");

  // Lists the parameters of the group that was passed in, after the options the features printed.
  // The third argument turns false when isServiceWithoutRoot() is true.
  kqutil::printUsage(*group, all, !score::SFeature::isServiceWithoutRoot(), out);
  std::fflush(out);
  // exit() also destroys static objects, among them the permission list, while the manager, if it
  // was made with new, is not destroyed.
  std::exit(1);
}

}  // namespace qorSvr
