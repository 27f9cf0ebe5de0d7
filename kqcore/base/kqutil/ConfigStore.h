// The layered configuration store: the key=value files that the server's
// configuration feature loads into the parameters (configuration at 10,
// policy at 40) and into which it saves parameter changes.
#pragma once

#include <map>
#include <vector>

#include "kqcore/base/plat/String.h"

namespace plat {
class Configuration;
class ConfigParameter;
}  // namespace plat

namespace kqutil {

class ConfigStore {
 public:
  virtual ~ConfigStore();

  // A null group is the global group. loadAll: priorities 5 and 10, then
  // the policy layer when asked.
  virtual void loadAll(bool includePolicy, plat::Configuration* group);
  // Every file of the layer, in order; missing files are skipped, another
  // failure throws plat::Exception "Error reading %s: %s".
  virtual void load(int priority, plat::Configuration* group) = 0;
  // The policy layer (40).
  virtual void loadPolicy(plat::Configuration* group);
  // Into the user's file: the group's values that differ from reference.
  virtual void saveChanges(const plat::Configuration& group,
                           const plat::Configuration& reference) = 0;
  // Into the user's file: the parameter's current value text, or its removal.
  virtual void saveParam(const plat::ConfigParameter& param) = 0;
  virtual void removeParam(const plat::ConfigParameter& param) = 0;
  // Whether the user's file exists.
  virtual bool exists() = 0;

  // The store in use, or null: the newest one constructed that still lives.
  static ConfigStore* instance();

 protected:
  // Becomes the store in use.
  ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;
};

// The files of the configuration directories. The caller supplies the
// directories (the product start-up knows them):
//   10: D/config.d/{common, common.custom, APP} (when D is known),
//       SYS/config.d/{common, common.custom, APP}, USER/{common, APP}
//   40: D/policy.d/{common, APP} (when D is known), SYS/policy.d/{common, APP}
// with D the program directory joined with the path component, SYS the
// system directory, USER the user configuration directory and APP the
// application name. Later files override earlier ones at the same priority.
class ConfigStoreFile : public ConfigStore {
 public:
  struct Paths {
    plat::String programDir;  // null when unknown
    plat::String pathComp;
    plat::String systemConfigDir;
    plat::String userConfigDir;
    plat::String userConfigFile;  // where changes are saved
    plat::String appName;
  };

  explicit ConfigStoreFile(const Paths& paths);

  void load(int priority, plat::Configuration* group) override;
  void saveChanges(const plat::Configuration& group, const plat::Configuration& reference) override;
  void saveParam(const plat::ConfigParameter& param) override;
  void removeParam(const plat::ConfigParameter& param) override;
  bool exists() override;

  // Priority to the files read at it, in reading order.
  const std::map<int, std::vector<plat::String>>& files() const noexcept { return files_; }
  const char* userConfigFile() const noexcept { return userConfigFile_.c_str(); }

 private:
  void addDir(int priority, const char* dir, bool withCustom);

  std::map<int, std::vector<plat::String>> files_;
  plat::String appName_;
  plat::String userConfigFile_;
};

}  // namespace kqutil
