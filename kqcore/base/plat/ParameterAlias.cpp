/*
 * Lets one name stand for several parameters by writing its value into a map under the name of
 * every target.
 */
#include "kqcore/base/plat/ParameterAlias.h"

#include "kqcore/base/plat/Configuration.h"

namespace plat {

ParameterAlias::ParameterAlias(const char* aliasName, ConfigParameter* target,
                               Configuration* group) {
  targets_.emplace_back(target->getName());
  (group ? *group : Configuration::global()).addAlias(aliasName, this);
}

ParameterAlias::ParameterAlias(const char* target1, const char* target2, const char* target3) {
  // Null arguments are unused slots and are skipped.
  for (const char* t : {target1, target2, target3})
    if (t) targets_.emplace_back(t);
}

bool ParameterAlias::expand(const char*, const char* value, ParamValueMap& out) {
  // Assignment replaces an entry already in the map, so a repeated target does no harm.
  for (const String& t : targets_) out[t] = String(value);
  return true;
}

void ParameterAlias::addTarget(const char* name) {
  targets_.emplace_back(name);
}

}  // namespace plat
