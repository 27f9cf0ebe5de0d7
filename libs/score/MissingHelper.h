// A helper program that is missing or cannot be started turns off its own
// feature and nothing else. The first failure logs one line and publishes
// one status event, both naming the program and the feature; later failures
// say nothing more until the program has run again.
#pragma once

#include <memory>

#include "kqcore/base/plat/String.h"
#include "libs/score/StatusDb.h"

namespace score {

class MissingHelper {
 public:
  // `events`: the core's "Event" database, or null for the log line alone.
  // `feature`: the feature's name in the log; `featureKey`: the message key
  // of its name in the event.
  MissingHelper(StatusDb* events, const char* program, const char* feature, const char* featureKey);
  ~MissingHelper();
  MissingHelper(const MissingHelper&) = delete;
  MissingHelper& operator=(const MissingHelper&) = delete;

  // True for the first failure since construction or the last started().
  bool failed(const char* why);
  // The program runs (or is there again): its event goes, and a later
  // failure is told again.
  void started();
  bool isOff() const noexcept { return off_; }
  const char* eventId() const noexcept { return id_.c_str(); }

 private:
  std::unique_ptr<StatusDb::Owner> owner_;
  plat::String program_;
  plat::String feature_;
  plat::String featureKey_;
  plat::String id_;
  bool off_ = false;
};

}  // namespace score
