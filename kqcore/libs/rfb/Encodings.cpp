/*
 * Translates between RFB encoding numbers and display names through one table scanned from the
 * top, so the order of entries is free, but numbers and names must stay unique for both directions
 * to agree.
 */
#include "kqcore/libs/rfb/Encodings.h"

#include <strings.h>

#include "kqcore/base/plat/DString.h"

namespace rfb {

namespace {
const struct {
  int number;
  const char* name;
} kNames[] = {
    {0, "Raw"},
    {1, "CopyRect"},
    {2, "RRE"},
    {5, "Hextile"},
    {6, "Zlib"},
    {15, "TRLE"},
    {16, "ZRLE"},
    {24, "ZRLE2"},
    {21, "JPEG"},
    {22, "JRLE"},
    {-239, "Cursor"},
    {-314, "CursorWithAlpha"},
    {-311, "CursorWithAlphaOld"},
    {-223, "DesktopSize"},
};
}  // namespace

plat::String encodingName(int encoding) {
  for (const auto& n : kNames)
    if (n.number == encoding) return plat::String(n.name);
  return plat::String::format("[unknown encoding %d]", encoding);
}

int encodingFromName(const char* name) {
  if (!name) return -1;
  for (const auto& n : kNames)
    if (strcasecmp(n.name, name) == 0) return n.number;
  return -1;
}

bool isLossyEncoding(int encoding) {
  return encoding == 21 || encoding == 22;
}

// CopyRect and the pseudo-encodings are neither lossy nor lossless here, so this is not the
// negation of isLossyEncoding.
bool isLosslessEncoding(int encoding) {
  switch (encoding) {
    case 0:
    case 2:
    case 5:
    case 6:
    case 15:
    case 16:
    case 24:
      return true;
    default:
      return false;
  }
}

// Given 16 and -239 it yields "ZRLE(16) Cursor(-239)"; with a count of 0 nothing is appended.
plat::String encodingListText(int count, const int* encodings) {
  plat::DString s;
  for (int i = 0; i < count; i++) {
    if (i) s.append(" ");
    s.appendf("%s(%d)", encodingName(encodings[i]).c_str(), encodings[i]);
  }
  return plat::String(s.c_str());
}

}  // namespace rfb
