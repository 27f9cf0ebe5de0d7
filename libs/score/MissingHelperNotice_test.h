// Test helper: what a missing helper program leaves, in a log captured by
// iotest::CaptureDest and in the core's "Event" database.
#pragma once

#include <string>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "libs/score/StatusEventDb.h"

namespace score::test {

// "" when the log has exactly one line for the program and the feature and
// the database exactly one event, the program's; else what differs.
inline std::string missingHelperNotice(const StatusEventDb& events, const std::string& program,
                                       const std::string& feature) {
  std::string line = program + " cannot be started; " + feature + " turned off";
  int lines = iotest::CaptureDest::instance().count("HelperProgram", line.c_str());
  if (lines != 1) return std::to_string(lines) + " lines \"" + line + "\"";
  auto all = events.getAllEvents();
  if (all.size() != 1) return std::to_string(all.size()) + " events";
  if (std::string(all[0]->id.c_str()) != "HelperMissing-" + program)
    return std::string("event ") + all[0]->id.c_str();
  if (all[0]->severity != StatusEvent::kWarning)
    return "severity " + std::to_string(all[0]->severity);
  if (std::string(all[0]->description.c_str()).find(program) == std::string::npos)
    return std::string("description ") + all[0]->description.c_str();
  return "";
}

}  // namespace score::test
