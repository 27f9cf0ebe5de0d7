/*
 * Runs the start-up as a chain of helpers that hand their results on through the namespace-level
 * strings instead of arguments, which makes their order in init binding. The identity comes first
 * because the application name goes into the configuration and log file names, and the directories
 * follow because the translation lookup and the configuration store are built from them. The
 * version and about texts are rebuilt by a callback on the locale parameter, so they follow a
 * change of language. Log settings go in at default priority before any configuration file is
 * loaded.
 */
#include "kqcore/libs/product/Product.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kqcore/base/kqutil/ConfigStore.h"
#include "kqcore/base/kqutil/TestFeatures.h"
#include "kqcore/base/kqutil/Usage.h"
#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocaleText.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogDestFile.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/xml/HtmlText.h"

namespace product {

const char* const kMakerUri = "https://www.korvane.com";

plat::String systemConfigDir;
plat::String userDir;
plat::String profileDir;
plat::String configProfileDir;
plat::String userConfigDir;
plat::String userConfigFile;
plat::String versionText;
plat::String buildVersion;
plat::String versionLine;
plat::String osInfo;
plat::String aboutMarkup;
plat::String aboutText;

namespace {

const char kMaker[] = "Korvane";
const char kSystemConfigDir[] = "/etc/tvq";

// The display-name key given to init; os::AppInfo does not translate it.
const char* displayKey = nullptr;

plat::String expanded(const char* text) {
  plat::DString out;
  plat::expandEnvVars(out, text, nullptr, true, true);
  return plat::String(out.c_str());
}

// "%s%s" when dir ends with "/", else "%s/%s".
plat::String joinDir(const char* dir, const char* name) {
  // Avoids a doubled slash when the program lies in the root directory: "/" and "tvq" give "/tvq".
  if (plat::strEndsWith(dir, "/")) return plat::String::format("%s%s", dir, name);
  return plat::String::format("%s%c%s", dir, '/', name);
}

// Looked up again on each call, so a rebuilt version line carries the name in the current
// language.
plat::String displayName() {
  if (displayKey) return plat::String(LOC_TRANSLATE(displayKey));
  return os::AppInfo::getDisplayName(true);
}

// Rebuilds the version and about texts in the current language.
class VersionInfoUpdater : public plat::ParameterChangedCallback {
 public:
  explicit VersionInfoUpdater(const char* docVersion) : docVersion_(docVersion) {}

  void parameterChanged(plat::ConfigParameter*, int) override { update(); }

  // Needs versionText and buildVersion to be set. versionLine and osInfo are built before the
  // about text because it contains both.
  void update() {
    plat::String name = displayName();
    plat::DString line;
    // __DATE__ pads a one-digit day with a second space, as in "Jan  5", so the loop below repeats
    // until no double space is left.
    line.appendf("%s %s %s (%s)", name.c_str(), versionText.c_str(), "x64", __DATE__ " " __TIME__);
    while (std::strstr(line.c_str(), "  ")) line.replaceAll("  ", " ");
    versionLine = plat::String(line.c_str());

    plat::String docVersion = docVersion_;
    if (docVersion.isNull()) {
      const char* b = buildVersion.c_str();
      docVersion = plat::strDup(b, int(std::strcspn(b, ".")));
    }
    plat::String ackUri =
        plat::String::format("%s/docs/%s/foss.html", kMakerUri, docVersion.c_str());

    const char* copyright = LOC_TRANSLATE("product_copyright");
    const char* trademarks = LOC_TRANSLATE("product_trademarks");
    const char* patents = LOC_TRANSLATE("product_patents");
    plat::DString markup;
    for (const char* notice : {copyright, trademarks, patents}) {
      xml::appendHtmlDivStart(markup, xml::kAlignLeft, nullptr);
      xml::appendHtmlText(markup, notice);
      markup.append("</div>");
    }
    // This text brings its own div and link tags, so it is appended as it stands, while the
    // notices above go through appendHtmlText.
    plat::DString info =
        loc::formatWith(LOC_TRANSLATE_RAW("product_info_marked_up_fmt"), ackUri.c_str());
    markup.append(info.c_str());
    aboutMarkup = plat::String(markup.c_str());

    plat::DString os("OS: ");
    plat::String distro = os::getDistroName();
    if (!distro.empty()) os.appendf("%s, ", distro.c_str());
    char arch[64] = "";
    plat::String osName = os::getOsName();
    os.appendf("%s, %s", osName.c_str(), os::getArchName(arch, int(sizeof(arch))));
    osInfo = plat::String(os.c_str());

    plat::DString about;
    about.appendf("%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s", versionLine.c_str(), copyright, trademarks,
                  patents, LOC_TRANSLATE("product_further_info"),
                  LOC_TRANSLATE("product_ack_intro"), ackUri.c_str(), osInfo.c_str());
    // Replaced before wrapping, so that the limit of 79 applies to the final spelling. aboutMarkup
    // was stored earlier and keeps the original signs.
    about.replaceAll("\u00ae", "(R)");
    about.replaceAll("\u00a9", "(C)");
    about.replaceAll("\u2122", "(TM)");
    aboutText = loc::wrapText(about.c_str(), 79, 0);
    // The log header and the usage text are handed the new text on every update, otherwise they
    // would stay in the old language.
    plat::LogDestFile::setHeader(aboutText);
    kqutil::setAboutText(aboutText);
  }

 private:
  plat::String docVersion_;
};

std::vector<plat::String> testFeatureDirs() {
  std::vector<plat::String> dirs = os::getDataDirs();
  try {
    dirs.push_back(os::getPersistentStoreDir());
  } catch (const plat::Exception&) {
    // No user configuration directory: only the data directories.
  }
  return dirs;
}

void setIdentity(const char* programPath, const char* appName, const char* displayNameKey) {
  // A name taken from programPath is provisional: without appName it is replaced below by the name
  // of the executable actually found.
  os::AppInfo::set(appName       ? appName
                   : programPath ? programPath
                                 : "",
                   kMaker, kPathComp, displayNameKey, nullptr);
  displayKey = displayNameKey;
  loc::Localize::instance().init({});
  plat::String exe = os::getProgramPath();
  if (exe.isNull()) throw plat::Exception("Error: could not find program executable");
  if (!appName) os::AppInfo::setApp(appNameFromExecutable(exe));
  // Must happen before setDirectories expands "$HOME". Root takes the directory of its account
  // entry even when HOME is set, so a HOME inherited from another user does not decide where the
  // files go.
  const char* home = std::getenv("HOME");
  if (!home || geteuid() == 0) {
    os::UserInfo user;
    os::lookupUser(user, geteuid());
    os::setEnv("HOME", user.pw.pw_dir);
  }
  systemConfigDir = plat::String(kSystemConfigDir);
  os::AppInfo::setSystemConfigDir(systemConfigDir);
}

void setDirectories() {
  userDir = expanded("$HOME/.tvq");
  const char* profile = std::getenv("TVQ_PROFILE");
  const char* configProfile = std::getenv("TVQ_CONFIG_PROFILE");
  // A profile variable that is set but empty counts as unset. TVQ_PROFILE "a/b" gives the single
  // directory profiles/a-b, not two nested ones.
  plat::String profilesDir = plat::String::format("%s/profiles", userDir.c_str());
  if (profile && *profile)
    profileDir =
        plat::String::format("%s/%s", profilesDir.c_str(), safeProfileName(profile).c_str());
  else
    profileDir = userDir;
  // Moves only the configuration files; the log directory still follows profileDir through
  // TVQ_PROFILE_DIR.
  if (configProfile && *configProfile)
    configProfileDir =
        plat::String::format("%s/%s", profilesDir.c_str(), safeProfileName(configProfile).c_str());
  else
    configProfileDir = profileDir;
  userConfigDir = plat::String::format("%s/config.d", configProfileDir.c_str());
  userConfigFile = plat::String::format("%s/%s", userConfigDir.c_str(), os::AppInfo::getApp());
  os::AppInfo::setUserConfigDir(userConfigDir);
  // Overwrites an inherited value, because the default LogDir refers to this variable.
  os::setEnv("TVQ_PROFILE_DIR", profileDir);

  // The parent is made before the profile directories below it. userConfigDir is only named here,
  // not created.
  plat::mkDir(userDir, true, true);
  plat::mkDirs(profileDir, true, true);
  plat::mkDirs(configProfileDir, true, true);
}

void setTranslationDirectories() {
  std::vector<plat::String> dirs;
  dirs.push_back(userDir);
  dirs.emplace_back(kSystemConfigDir);
  plat::String programDir = os::getProgramDir();
  if (!programDir.isNull()) dirs.push_back(joinDir(programDir, kPathComp));
  loc::Localize::instance().setDirectories(dirs);
}

void setVersionTexts() {
  // The order matters, as the second default copies the first: with neither set, both become
  // "0.1".
  if (versionText.isNull()) versionText = plat::String("0.1");
  if (buildVersion.isNull()) buildVersion = versionText;
  // Created once and never freed, because the locale parameter keeps calling it. A second start-up
  // therefore adds no second callback, but still rebuilds the texts through the update call below.
  static VersionInfoUpdater* updater = [] {
    auto* u = new VersionInfoUpdater(nullptr);
    loc::Localize::localeParam().addCallback(u);
    return u;
  }();
  updater->update();
}

void setLogDefaults(const char* defaultLog) {
  if (!std::getenv("TVQ_PROFILE_DIR")) os::setEnv("TVQ_PROFILE_DIR", expanded("$HOME/.tvq"));
  const char* app = os::AppInfo::getApp();
  plat::Configuration& global = plat::Configuration::global();
  // The variable is stored unexpanded, so the parameter reads back as "$TVQ_PROFILE_DIR".
  global.set("LogDir", geteuid() == 0 ? "/var/log" : "$TVQ_PROFILE_DIR", plat::kPriorityDefault);
  plat::String logFile = plat::String::format("%s.log", app);
  global.set("LogFile", logFile, plat::kPriorityDefault);
  // Both destinations are created before the log parameter, which refers to them by name, is set.
  plat::initStderrLogDest(app);
  plat::initFileLogDest(app, false);
  plat::LogSrc::logParam().setParam(defaultLog ? defaultLog : "*:stderr:10",
                                    plat::kPriorityDefault);
}

void loadConfiguration() {
  // The paths are captured on the first call; a later call loads again from those same paths, even
  // if the directory strings have changed since.
  static kqutil::ConfigStoreFile* store = [] {
    kqutil::ConfigStoreFile::Paths paths;
    paths.programDir = os::getProgramDir();
    paths.pathComp = plat::String(kPathComp);
    paths.systemConfigDir = systemConfigDir;
    paths.userConfigDir = userConfigDir;
    paths.userConfigFile = userConfigFile;
    paths.appName = plat::String(os::AppInfo::getApp());
    return new kqutil::ConfigStoreFile(paths);
  }();
  store->loadAll(true, nullptr);
}

}  // namespace

plat::String appNameFromExecutable(const char* path) {
  plat::String base = plat::pathBaseName(path);
  int len = base.length();
  // The strict comparison keeps a file called just ".exe" from ending up with an empty name. Only
  // one suffix goes: "x.exe.exe" gives "x.exe".
  if (len > 4 && strcasecmp(base.c_str() + len - 4, ".exe") == 0)
    return plat::strDup(base, len - 4);
  return base;
}

plat::String safeProfileName(const char* name) {
  return plat::sanitiseFileName(name, '-');
}

void init(const char* programPath, const char* appName, const char* displayNameKey,
          const char* defaultLog, bool enableFileLog, bool loadConfig) {
  registerTranslations();
  setIdentity(programPath, appName, displayNameKey);
  setDirectories();
  setTranslationDirectories();
  setVersionTexts();
  setLogDefaults(defaultLog);
  plat::Configuration::global().set("_ProductUri", kMakerUri, plat::kPriorityDefault);
  kqutil::setTestFeaturesDirsHook(&testFeatureDirs);
  if (loadConfig) loadConfiguration();
  // Comes after the configuration is loaded, since the files may have changed LogDir and LogFile.
  if (enableFileLog) plat::setFileLogEnabled(true);
}

}  // namespace product
