/*
 * Builds status events and writes them to a status database. The constructor stores the texts and
 * severity, then passes the recovery settings to setRecovery, so both ways of setting them meet
 * the same check. makeStatusEvent turns an event into a node whose name is the id, whose order is
 * the severity and whose attributes hold the rest as text.
 */
#include "libs/score/StatusEvent.h"

#include "kqcore/base/plat/Assert.h"
#include "libs/score/ServerMode.h"

namespace score {

namespace {

bool strIsEmpty(const char* s) {
  return !s || !*s;
}

}  // namespace

StatusEvent::StatusEvent(const char* id_, uint32_t severity_, const char* title_,
                         const char* description_, const char* solution_, uint32_t recovery_,
                         const char* resolver_, uint32_t recoveryFlags_)
    : id(id_), title(title_), description(description_), solution(solution_), severity(severity_) {
  setRecovery(recovery_, resolver_, recoveryFlags_);
}

void StatusEvent::setRecovery(uint32_t recovery_, const char* resolver_, uint32_t flags) {
  // Checked before any field is assigned, so a throw leaves the recovery fields as they were.
  if (recovery_ == 1 || recovery_ == 2) PLAT_ASSERT_THROW(!strIsEmpty(resolver_));
  // Flags passed in are kept: 4 becomes 6, or 7 in service mode.
  if (recovery_ == 3) flags |= 2 | (serverMode() == kModeService ? 1 : 0);
  recovery = recovery_;
  resolver = plat::String(resolver_);
  recoveryFlags = flags;
}

const char* StatusEvent::severityName() const {
  switch (severity) {
    case kInfo:
      return "Info";
    case kWarning:
      return "Warning";
    case kError:
      return "Error";
    default:
      return "Invalid";
  }
}

void makeStatusEvent(StatusDb::Owner& owner, const StatusEvent& event) {
  StatusDb::Added added = owner.addNode(event.id.c_str(), event.severity, true);
  StatusDb::Node* n = added.node;
  n->setAttr("title", event.title.c_str());
  n->setAttr("description", event.description.c_str());
  n->setAttr("solution", event.solution.c_str());
  n->setAttr("recovery", plat::String::format("%u", event.recovery).c_str());
  n->setAttr("recFlags", plat::String::format("%u", event.recoveryFlags).c_str());
  // A null resolver gets no attribute, while recovery and its flags are written even when 0.
  if (!event.resolver.isNull()) n->setAttr("resolver", event.resolver.c_str());
  added.publish();
}

}  // namespace score
