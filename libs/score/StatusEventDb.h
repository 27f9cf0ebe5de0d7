// The "Event" status database: its top-level nodes are status events, and
// it keeps the resolvers that recovery 1 and 2 events name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/score/StatusDb.h"
#include "libs/score/StatusEvent.h"

namespace score {

class StatusEventDb : public StatusDb {
 public:
  class Resolver : private plat::NonCopyable {
   public:
    // A later resolver of the same name takes the entry over.
    Resolver(StatusEventDb* db, const char* name);
    virtual ~Resolver();
    virtual void resolve(const char* eventId) = 0;

    const char* getName() const noexcept { return name_.c_str(); }

   private:
    plat::String name_;
    StatusEventDb* db_;
  };

  StatusEventDb(io::MsgIpc* channel, bool mirror) : StatusDb("Event", channel, mirror) {}

  // Null when there is no such event.
  std::unique_ptr<StatusEvent> getEvent(const char* id) const;
  std::vector<std::unique_ptr<StatusEvent>> getAllEvents() const;
  // The highest severity and how many events have it (0 and 0 for none).
  uint32_t worstSeverity(int* count) const;

  bool hasResolver(const char* name) const;
  // The resolver the event names, when one is registered.
  void resolve(const StatusEvent& event);

 protected:
  // Only what getEvent can read: severity and recovery in range, and a
  // resolver where recovery needs one.
  bool acceptNode(const Node& node) const override;

 private:
  static std::unique_ptr<StatusEvent> toEvent(const Node& node);

  std::map<std::string, Resolver*> resolvers_;
};

}  // namespace score
