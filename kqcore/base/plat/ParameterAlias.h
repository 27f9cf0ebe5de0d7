// An alternative name for one or more parameters. Setting the alias through a
// group (Configuration::set) sets every target to the value; derived aliases
// override expand to translate an old setting into new ones.
#pragma once

#include <vector>

#include "kqcore/base/plat/ConfigParameter.h"

namespace plat {

class ParameterAlias {
 public:
  // Targets = [target's name]; entered into `group` (null: the global group)
  // under `aliasName`. The target must already be constructed.
  ParameterAlias(const char* aliasName, ConfigParameter* target, Configuration* group = nullptr);
  // Targets = the non-null names in order; registers nothing (enter it with
  // Configuration::addAlias).
  explicit ParameterAlias(const char* target1, const char* target2 = nullptr,
                          const char* target3 = nullptr);
  virtual ~ParameterAlias() = default;
  ParameterAlias(const ParameterAlias&) = delete;
  ParameterAlias& operator=(const ParameterAlias&) = delete;

  // Sets out[target] = value for every target; false makes the group's set
  // fail.
  virtual bool expand(const char* aliasName, const char* value, ParamValueMap& out);

  void addTarget(const char* name);
  const std::vector<String>& getTargets() const noexcept { return targets_; }

 private:
  std::vector<String> targets_;
};

}  // namespace plat
