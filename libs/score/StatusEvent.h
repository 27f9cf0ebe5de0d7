// A status event: a problem or notice the user interface shows with a
// title, a description, a suggested solution, a severity and an optional
// way to recover. Published as a node of the "Event" database named by the
// event's id, ordered by severity.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"
#include "libs/score/StatusDb.h"

namespace score {

class StatusEvent {
 public:
  enum Severity : uint32_t { kInfo = 0, kWarning = 1, kError = 2 };
  static constexpr uint32_t kMaxSeverity = 2;
  // 1, 2: a resolver registered in the event database; 3: an options page;
  // 4: further online information; 5: unused.
  static constexpr uint32_t kMaxRecovery = 5;

  StatusEvent(const char* id, uint32_t severity, const char* title, const char* description,
              const char* solution, uint32_t recovery = 0, const char* resolver = nullptr,
              uint32_t recoveryFlags = 0);

  // Recovery 1 or 2 without a resolver throws plat::AssertionFail; recovery
  // 3 adds flag 2, and 1 as well in service mode.
  void setRecovery(uint32_t recovery, const char* resolver, uint32_t flags);
  const char* severityName() const;

  plat::String id;
  plat::String title;
  plat::String description;
  plat::String solution;
  uint32_t severity;
  uint32_t recovery = 0;
  plat::String resolver;
  uint32_t recoveryFlags = 0;
};

// Publishes (or replaces) the event through `owner`.
void makeStatusEvent(StatusDb::Owner& owner, const StatusEvent& event);

}  // namespace score
