// The process-wide server mode, set once by main before anything reads it.
#pragma once

#include "kqcore/base/plat/String.h"

namespace score {

enum ServerMode { kModeUser = 0, kModeService = 1, kModeVirtual = 2 };

void setServerMode(ServerMode mode);
ServerMode serverMode();
// "user", "service" or "virtual".
const char* modeName(ServerMode mode);
const char* modeName();
// Those names, ignoring case.
bool isModeName(const char* text);
// Throws plat::Exception "Bad mode name" for anything else.
ServerMode parseMode(const char* text);
// The localised mode text.
const char* modeLabel(ServerMode mode);

// An X display name: host, display number, screen number.
struct XDisplayName {
  plat::String host;
  int display = 0;
  int screen = 0;
};
// host:display.screen; a second ":" right after the first is skipped. A
// missing or malformed number gives `defaultDisplay` (screen 0); null gives
// an empty host.
XDisplayName parseDisplayName(const char* text, int defaultDisplay);

}  // namespace score
