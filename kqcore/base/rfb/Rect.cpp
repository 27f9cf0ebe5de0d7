/*
 * Formats a rectangle's corners as text, emptying the buffer before appending.
 */
#include "kqcore/base/rfb/Rect.h"

#include "kqcore/base/plat/String.h"

namespace rfb {

const char* Rect::format(char (&buf)[64]) const {
  buf[0] = '\0';
  return plat::bufAppendf(buf, "%d,%d to %d,%d", tl.x, tl.y, br.x, br.y);
}

}  // namespace rfb
