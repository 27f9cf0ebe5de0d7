// X display names: [host]:display[.screen].
#pragma once

#include "kqcore/base/plat/String.h"

namespace kqutil {

struct DisplayName {
  plat::String host;  // before the last ":"; null when there is none
  int display = -1;
  int screen = 0;
};

// The display number is `defaultDisplay` when it is missing or not a
// complete decimal number (a text without ":" has none); the screen number is
// 0 when missing or not a number.
DisplayName parseDisplayName(const char* text, int defaultDisplay);

}  // namespace kqutil
