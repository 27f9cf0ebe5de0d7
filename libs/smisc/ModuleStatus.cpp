/*
 * Publishes a module's status nodes and events through two owners, one per core database. Nodes
 * carry ready text, while event texts arrive as message keys and are translated here, at the
 * moment of publishing.
 */
#include "libs/smisc/ModuleStatus.h"

#include <string>

#include "kqcore/base/loc/Localize.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"

namespace smisc {

ModuleStatus::ModuleStatus(score::SModuleMgr* core)
    : info_(std::make_unique<score::StatusDb::Owner>(core->getInfoDb())),
      events_(std::make_unique<score::StatusDb::Owner>(core->getEventDb())) {}

void ModuleStatus::publish(const char* path, uint32_t order, const char* text) {
  std::string parent, leaf;
  score::splitStatusPath(path, parent, leaf);
  // A missing parent makes this a silent no-op: nothing is queued, so the caller has to publish
  // again once the parent exists.
  if (!info_->getDb()->findNode(parent.c_str())) return;
  score::StatusDb::Added added = info_->addNode(path, order, true);
  added.node->setText(text);
  added.publish();
}

void ModuleStatus::publishEvent(const char* id, uint32_t severity, const char* title,
                                const char* desc, const char* solution, uint32_t recovery,
                                const char* resolver) {
  // A null solution becomes an empty string and is never passed to the translator.
  score::StatusEvent event(id, severity, LOC_TRANSLATE(title), LOC_TRANSLATE(desc),
                           solution ? LOC_TRANSLATE(solution) : "", recovery, resolver, 0);
  score::makeStatusEvent(*events_, event);
}

void ModuleStatus::removeAllEvents() {
  events_->clear();
}

}  // namespace smisc
