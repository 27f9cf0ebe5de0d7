/*
 * Loads layered key=value files into a configuration group and writes parameter changes back to
 * one user file. The constructor turns the given directories into a fixed list of paths for each
 * priority; load walks the list of one priority from front to back, so that a later file overrides
 * an earlier one. Saving and removing touch only the user file and leave the lists alone. The
 * store registers itself in a plain process-wide pointer, which no lock guards.
 */
#include "kqcore/base/kqutil/ConfigStore.h"

#include <cerrno>

#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"

namespace kqutil {

namespace {

ConfigStore* current = nullptr;

plat::Configuration& groupOr(plat::Configuration* group) {
  return group ? *group : plat::Configuration::global();
}

// ENOTDIR counts as missing too: it is the error when a parent in the path is a plain file.
bool isMissingFile(const plat::Exception& e) {
  auto* sys = dynamic_cast<const plat::SystemException*>(&e);
  return sys && (sys->getErrno() == ENOENT || sys->getErrno() == ENOTDIR);
}

}  // namespace

// ---- ConfigStore ----

ConfigStore::ConfigStore() {
  current = this;
}

ConfigStore::~ConfigStore() {
  // An older store that dies after a newer one took over must not unregister the newer one.
  if (current == this) current = nullptr;
}

ConfigStore* ConfigStore::instance() {
  return current;
}

void ConfigStore::loadAll(bool includePolicy, plat::Configuration* group) {
  load(5, group);
  load(plat::kPriorityPreference, group);
  if (includePolicy) loadPolicy(group);
}

void ConfigStore::loadPolicy(plat::Configuration* group) {
  load(plat::kPriorityPolicyFile, group);
}

// ---- ConfigStoreFile ----

ConfigStoreFile::ConfigStoreFile(const Paths& paths)
    : appName_(paths.appName), userConfigFile_(paths.userConfigFile) {
  if (!paths.programDir.isNull()) {
    plat::String d =
        plat::String::format("%s/%s", paths.programDir.c_str(), paths.pathComp.c_str());
    addDir(plat::kPriorityPreference, plat::String::format("%s/config.d", d.c_str()), true);
    addDir(plat::kPriorityPolicyFile, plat::String::format("%s/policy.d", d.c_str()), false);
  }
  // Comes after the program directory, so that at the same priority system files override program
  // files, and user files override both.
  const char* sys = paths.systemConfigDir.c_str();
  addDir(plat::kPriorityPreference, plat::String::format("%s/config.d", sys), true);
  addDir(plat::kPriorityPreference, paths.userConfigDir.c_str(), false);
  addDir(plat::kPriorityPolicyFile, plat::String::format("%s/policy.d", sys), false);
}

void ConfigStoreFile::addDir(int priority, const char* dir, bool withCustom) {
  std::vector<plat::String>& list = files_[priority];
  list.push_back(plat::String::format("%s/common", dir));
  if (withCustom) list.push_back(plat::String::format("%s/common.custom", dir));
  list.push_back(plat::String::format("%s/%s", dir, appName_.c_str()));
}

void ConfigStoreFile::load(int priority, plat::Configuration* group) {
  // Uses find because operator[] would add an empty list for an unknown priority, which files()
  // would then show.
  auto it = files_.find(priority);
  if (it == files_.end()) return;
  plat::Configuration& g = groupOr(group);
  for (const plat::String& path : it->second) {
    try {
      FileConfig::readFileToGroup(g, path, priority);
    } catch (const plat::Exception& e) {
      if (isMissingFile(e)) continue;
      // Ends the walk: values from earlier files stay in the group, and later files are not read.
      throw plat::Exception(0, "Error reading %s: %s", path.c_str(), e.str());
    }
  }
}

void ConfigStoreFile::saveChanges(const plat::Configuration& group,
                                  const plat::Configuration& reference) {
  // load reads this file back only if its path is also one of the listed ones, such as USER/APP.
  FileConfig::saveChanges(group, userConfigFile_, reference, 0);
}

void ConfigStoreFile::saveParam(const plat::ConfigParameter& param) {
  plat::String value = param.getValueStr();
  FileConfig::setValue(userConfigFile_, param.getName(), value, 0);
}

void ConfigStoreFile::removeParam(const plat::ConfigParameter& param) {
  FileConfig::removeValue(userConfigFile_, param.getName(), 0);
}

bool ConfigStoreFile::exists() {
  return plat::fileExists(userConfigFile_);
}

}  // namespace kqutil
