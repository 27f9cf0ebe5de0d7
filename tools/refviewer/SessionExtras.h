// The viewer's side of floor control ("FloorControl_v2") and of asking to
// record ("ScreenRecord"):
//   -floor take|give   asks for the floor or gives it up after the first update
//   -recordask SECONDS asks the desktop user for permission to record, with
//                      that time limit, and waits for the answer
// It prints one line per message it is told, for tests to read:
//   floor <may take> <is controller>
//   record permission <may record> <must ask>
//   record answer <allowed> <may ask again> <desktop user answered>
//   record stop
// and at the end "session extras: floor requests F, record requests R"
// (", timed out" when the time ran out).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace refviewer {

class Viewer;

struct SessionExtrasOptions {
  // Set: take (true) or give up (false) the floor.
  std::optional<bool> floor;
  std::optional<uint16_t> recordAskSeconds;

  bool active() const noexcept { return floor || recordAskSeconds; }
  // False when arg is not one of these options; *ok false for a bad value.
  bool parseOption(const std::string& arg, const std::string& value, bool* ok);
  // The extensions to enable before ClientInit.
  std::vector<std::string> extensions() const;
};

// The line for one extension message of these extensions, empty for any
// other message.
std::string describeExtrasMessage(const std::string& name, const std::string& payload);

int runSessionExtras(Viewer& viewer, const SessionExtrasOptions& options, int timeoutMs, FILE* out);

}  // namespace refviewer
