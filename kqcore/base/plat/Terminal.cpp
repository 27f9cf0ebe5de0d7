/*
 * Tells whether a descriptor is a terminal, guesses colour support from TERM, and writes colour
 * escape sequences.
 */
#include "kqcore/base/plat/Terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace plat {

bool isTty(int fd) {
  return isatty(fd) == 1;
}

bool terminalHasColour(int fd) {
  if (!isTty(fd)) return false;
  const char* term = getenv("TERM");
  return term && (strstr(term, "xterm") || strstr(term, "ansi") || strstr(term, "color"));
}

void setTerminalColour(FILE* stream, const char* attr, bool flush) {
  // A null attr gives "\033[m", which resets like "0".
  fprintf(stream, "\033[%sm", attr ? attr : "");
  if (flush) fflush(stream);
}

}  // namespace plat
