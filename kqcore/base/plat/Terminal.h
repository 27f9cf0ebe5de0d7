// Terminal tests and colour attributes for terminal output.
#pragma once

#include <cstdio>

namespace plat {

bool isTty(int fd);
// A terminal whose TERM contains "xterm", "ansi" or "color".
bool terminalHasColour(int fd);
// Writes "\033[<attr>m" (e.g. "0" resets), flushing when asked.
void setTerminalColour(FILE* stream, const char* attr, bool flush);

}  // namespace plat
