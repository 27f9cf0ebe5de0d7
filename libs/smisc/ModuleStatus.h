// The status nodes and events of one module: an owner on the core's "Info"
// database and one on its "Event" database, so that everything published
// goes when the module goes.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/plat/String.h"
#include "libs/score/StatusDb.h"

namespace score {
class SModuleMgr;
}

namespace smisc {

class ModuleStatus {
 public:
  explicit ModuleStatus(score::SModuleMgr* core);

  // Adds (or replaces) and publishes one node; left out while the parent
  // node does not exist yet.
  void publish(const char* path, uint32_t order, const char* text);
  void remove(const char* path) { info_->removeNode(path); }
  // Title, description and solution are message keys; a null solution
  // gives none.
  void publishEvent(const char* id, uint32_t severity, const char* title, const char* desc,
                    const char* solution, uint32_t recovery, const char* resolver);
  void removeEvent(const char* id) { events_->removeNode(id); }
  void removeAllEvents();

 private:
  std::unique_ptr<score::StatusDb::Owner> info_;
  std::unique_ptr<score::StatusDb::Owner> events_;
};

}  // namespace smisc
