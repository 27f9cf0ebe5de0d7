/*
 * Keeps the process identity and the configuration directories in one static state and derives
 * program, data and store paths from them. Setters store owned copies and release the old text, so
 * a pointer from a getter lasts only until that value changes. The application name and path
 * component are also passed on to plat::ProcessIdentity. The path functions start from the
 * executable's own location, which is resolved once, and add the path component or configuration
 * directory from the state, so the identity has to be set before they are used.
 */
#include "kqcore/base/os/AppInfo.h"

#include <cerrno>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/Executable.h"
#include "kqcore/base/os/PlatHooks.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/ProcessIdentity.h"

namespace os {

namespace {

// Zero-initialised and never destroyed: readable from any static initialiser
// or destructor.
struct AppInfoState {
  char* app;
  char* company;
  char* pathComp;
  char* group;
  char* displayName;
  // Borrowed, unlike the other texts: it is neither copied nor freed, so the key must live as long
  // as it is set, as a string literal does.
  const char* displayNameKey;
  char* systemConfigDir;
  char* userConfigDir;
};
constinit AppInfoState appInfoState{};

// A key the catalogue lacks shows as itself (and is reported as missing).
plat::String translate(const char* key) {
  return plat::String(loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__));
}

// Replaces *slot by a copy of `value` when they differ.
void replace(char** slot, const char* value) {
  if (value && *slot && plat::strCompare(value, *slot) == 0) return;
  if (!value && !*slot) return;
  delete[] * slot;
  *slot = value ? plat::strDup(value).release() : nullptr;
}

// Turns "" into null, so that an empty directory counts as unset instead of yielding paths that
// begin at the root.
const char* nonEmpty(const char* s) {
  return s && *s ? s : nullptr;
}

// Adds a slash only when `dir` lacks one: "/" and "tvq" give "/tvq", "/usr/bin" and "tvq" give
// "/usr/bin/tvq".
void join(plat::DString& out, const char* dir, const char* rel) {
  out.clear();
  if (plat::strEndsWith(dir, "/"))
    out.appendf("%s%s", dir, rel);
  else
    out.appendf("%s%c%s", dir, '/', rel);
}

plat::String joined(const char* dir, const char* rel) {
  plat::DString d;
  join(d, dir, rel);
  return plat::String(d.c_str());
}

}  // namespace

void AppInfo::set(const char* app, const char* company, const char* pathComp,
                  const char* displayNameKey, const char* displayName) {
  setApp(app);
  replace(&appInfoState.company, company);
  replace(&appInfoState.pathComp, pathComp);
  replace(&appInfoState.displayName, displayName);
  appInfoState.displayNameKey = displayNameKey;
  plat::ProcessIdentity::setPathComp(pathComp);
}

void AppInfo::setApp(const char* a) {
  PLAT_ASSERT(a);
  // Runs on every call, and the AppLoop constructor calls it too, so installing the hooks must
  // tolerate repetition.
  installPlatHooks();
  replace(&appInfoState.app, a);
  plat::ProcessIdentity::setAppName(a);
}

void AppInfo::setGroup(const char* g) {
  PLAT_ASSERT(g);
  replace(&appInfoState.group, g);
}

void AppInfo::setDisplayName(const char* text) {
  replace(&appInfoState.displayName, text);
  // getDisplayName looks at the key first, so a key left here would hide the new text. With null
  // text the application name shows again.
  appInfoState.displayNameKey = nullptr;
}

const char* AppInfo::getApp(bool emptyIfUnset) {
  const char* app = appInfoState.app;
  PLAT_ASSERT(emptyIfUnset || app);
  return app ? app : "";
}

const char* AppInfo::getGroup(bool emptyIfUnset) {
  const char* group = appInfoState.group;
  PLAT_ASSERT(emptyIfUnset || group);
  return group ? group : "";
}

const char* AppInfo::getCompany(bool emptyIfUnset) {
  const char* company = appInfoState.company;
  PLAT_ASSERT(emptyIfUnset || company);
  return company ? company : "";
}

const char* AppInfo::getPathComp(bool emptyIfUnset) {
  const char* pathComp = appInfoState.pathComp;
  PLAT_ASSERT(emptyIfUnset || pathComp);
  return pathComp ? pathComp : "";
}

plat::String AppInfo::getDisplayName(bool emptyIfUnset) {
  if (appInfoState.displayNameKey) return translate(appInfoState.displayNameKey);
  if (appInfoState.displayName) return plat::String(appInfoState.displayName);
  return plat::String(getApp(emptyIfUnset));
}

const char* AppInfo::getDisplayNameNoMark(bool emptyIfUnset) {
  // Allocated once and never deleted, so the returned text stays readable while static destructors
  // run.
  static plat::DString* buf = new plat::DString;
  plat::String name = getDisplayName(emptyIfUnset);
  buf->clear();
  buf->appendReplacing(name.c_str(), "\u00ae", nullptr);
  return buf->c_str();
}

bool AppInfo::isAppSet() {
  return appInfoState.app != nullptr;
}

bool AppInfo::isComplete() {
  return appInfoState.app && appInfoState.company && appInfoState.pathComp;
}

void AppInfo::setSystemConfigDir(const char* dir) {
  replace(&appInfoState.systemConfigDir, nonEmpty(dir));
}
const char* AppInfo::getSystemConfigDir() {
  return appInfoState.systemConfigDir;
}
void AppInfo::setUserConfigDir(const char* dir) {
  replace(&appInfoState.userConfigDir, nonEmpty(dir));
}
const char* AppInfo::getUserConfigDir() {
  return appInfoState.userConfigDir;
}

const char* getExecutablePath() {
  // The initialiser runs once, and a failure is kept as well: the exception is caught inside, the
  // null text is stored and later calls do not try again.
  static const plat::String* path = [] {
    plat::String p;
    try {
      plat::makeAbsolutePath(p, "/proc/self/exe");
    } catch (const plat::Exception&) {
      p = plat::String();
    }
    return new plat::String(std::move(p));
  }();
  return path->get();
}

plat::String getProgramPath(const char* name, bool mustExist, bool search) {
  if (!name) return plat::String(getExecutablePath());
  plat::String found;
  if (plat::isAbsolutePath(name)) {
    found = findExecutable(name, search);
  } else {
    // getProgramDir without a name comes back to getProgramPath with a null name, which returns at
    // once, so this mutual call ends after one step.
    plat::String dir = getProgramDir();
    // The joined path is already complete, so no search is wanted here; `search` applies only to
    // the bare name below.
    if (!dir.isNull()) found = findExecutable(joined(dir, name), false);
    if (found.isNull()) found = findExecutable(name, search);
  }
  if (found.isNull() && mustExist)
    throw plat::SystemExceptionFmt("%s does not exist or is not executable", ENOENT, name);
  return found;
}

plat::String getProgramDir(const char* name, bool mustExist, bool search) {
  plat::String path = getProgramPath(name, mustExist, search);
  if (path.isNull()) return path;
  return plat::pathDirName(path);
}

plat::String getProgramPathCompDir() {
  plat::String dir = getProgramDir();
  return joined(dir.c_str(), AppInfo::getPathComp(true));
}

// For "/opt" and "tvq" this adds "/opt", "/opt/tvq", "/opt/share/tvq" and "/share/tvq", then stops
// because the parent is the root. Entries are appended, so what `out` already holds keeps its
// precedence.
void dataDirsFor(std::vector<plat::String>& out, const char* programDir, const char* pathComp) {
  out.emplace_back(programDir);
  if (!pathComp || !*pathComp) return;
  out.push_back(joined(programDir, pathComp));
  plat::DString share;
  share.appendf("%s%c%s", "share", '/', pathComp);
  out.push_back(joined(programDir, share.c_str()));
  if (!plat::pathIsNotRoot(programDir)) return;
  plat::String parent = plat::pathDirName(programDir);
  out.push_back(joined(parent, share.c_str()));
  if (!plat::pathIsNotRoot(parent)) return;
  out.push_back(joined(plat::pathDirName(parent), share.c_str()));
}

std::vector<plat::String> getDataDirs() {
  std::vector<plat::String> dirs;
  if (appInfoState.systemConfigDir) dirs.emplace_back(appInfoState.systemConfigDir);
  plat::String dir = getProgramDir();
  if (!dir.isNull()) dataDirsFor(dirs, dir, AppInfo::getPathComp(true));
  return dirs;
}

plat::String getPersistentStoreDir(const char* name, bool systemWide) {
  const char* base = systemWide ? appInfoState.systemConfigDir : appInfoState.userConfigDir;
  if (!base) throw plat::Exception("No configuration directory for the persistent store");
  plat::DString d;
  d.appendf(systemWide ? "%s/config.d/" : "%s/", base);
  // Without a name the application name must be set, or getApp ends in its fatal assertion.
  d.appendf("%s.d", name ? name : AppInfo::getApp());
  return plat::String(d.c_str());
}

}  // namespace os
