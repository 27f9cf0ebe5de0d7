/*
 * Keeps a feature's modules in step with its enabled state, one for each known core. A change of
 * state and a joining core both end in updateModule, which acts only when isEnabled() and the
 * presence of a module disagree. Each module stands in two lists, the feature's and its core's,
 * but the feature alone deletes it.
 */
#include "libs/score/SFeature.h"

#include <unistd.h>

#include <algorithm>

#include "kqcore/base/loc/LocaleText.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"

namespace score {

SFeature::SFeature(const char* name, SFeatureManager* manager) : feature::Feature(name, manager) {}

SFeatureManager* SFeature::getServerManager() const {
  return static_cast<SFeatureManager*>(getManager());
}

void SFeature::onEnabledChanged() {
  // A copy: a module's constructor may make a core join or leave.
  auto cores = getServerManager()->cores();
  for (SModuleMgr* core : cores) updateModule(core);
}

void SFeature::coreChanged(SModuleMgr* core, bool added) {
  if (added)
    updateModule(core);
  else
    dropModules(core);
}

void SFeature::updateModule(SModuleMgr* core) {
  bool enabled = isEnabled();
  bool exists = findModule(core) != nullptr;
  if (enabled == exists) return;
  if (enabled)
    addModule(core);
  else
    dropModules(core);
}

void SFeature::addModule(SModuleMgr* core) {
  // A plain switch gets null here and registers nothing, so updateModule finds no module and comes
  // back here at every later call while the feature is enabled.
  if (SModule* m = createModule(core)) registerModule(m, true);
}

void SFeature::registerModule(SModule* module, bool add) {
  if (add)
    modules_.push_back(module);
  else
    std::erase(modules_, module);
  module->getCore()->registerModule(module, add);
}

SModule* SFeature::findModule(SModuleMgr* core) const {
  for (SModule* m : modules_)
    if (m->getCore() == core) return m;
  return nullptr;
}

void SFeature::dropModules(SModuleMgr* core) {
  // Searches afresh each round, so no iterator is held while the core is called. The module leaves
  // both lists before it is deleted, so neither is left with a dangling pointer.
  while (SModule* m = findModule(core)) {
    std::erase(modules_, m);
    core->registerModule(m, false);
    delete m;
  }
}

bool SFeature::isServiceWithoutRoot() {
  return serverMode() == kModeService && getuid() != 0;
}

void SFeature::requireAdmin() {
  if (isServiceWithoutRoot()) throw plat::Exception(LOC_TRANSLATE("score_sfeature_need_admin"));
}

void SFeature::printUsageLine(FILE* out, const char* option, const char* description, int width) {
  plat::DString line;
  // A 10-character option gets 16 blanks, which puts the description in the same column as the
  // continuation lines that wrapText indents by 26.
  line.appendf("%-26s%s", option, description);
  plat::String wrapped = loc::wrapText(line.c_str(), width, 26);
  std::fprintf(out, "%s\n", wrapped.c_str());
}

}  // namespace score
