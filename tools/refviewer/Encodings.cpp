/*
 * Maps encoding numbers to names and back through one table, and turns a comma-separated list into
 * numbers. parseEncodingList cuts the text and hands each piece to encodingFromName, which tries
 * the names before a decimal number, so a list may mix both.
 */
#include "tools/refviewer/Encodings.h"

#include <strings.h>

#include "kqcore/base/plat/NumParse.h"

namespace refviewer {

namespace {

struct Named {
  int number;
  const char* name;
};

constexpr Named kNames[] = {
    {encoding::kRaw, "Raw"},
    {encoding::kCopyRect, "CopyRect"},
    {encoding::kRRE, "RRE"},
    {encoding::kHextile, "Hextile"},
    {encoding::kZlib, "Zlib"},
    {encoding::kTRLE, "TRLE"},
    {encoding::kZRLE, "ZRLE"},
    {encoding::kJPEG, "JPEG"},
    {encoding::kJRLE, "JRLE"},
    {encoding::kZRLE2, "ZRLE2"},
    {encoding::kDesktopSize, "DesktopSize"},
    {encoding::kLastRect, "LastRect"},
    {encoding::kCursor, "Cursor"},
    {encoding::kCursorWithAlphaOld, "CursorWithAlphaOld"},
    {encoding::kCursorWithAlpha, "CursorWithAlpha"},
};

}  // namespace

std::string encodingName(int number) {
  for (const Named& n : kNames)
    if (n.number == number) return n.name;
  return "[encoding " + std::to_string(number) + "]";
}

bool encodingFromName(const std::string& name, int* number) {
  for (const Named& n : kNames) {
    if (strcasecmp(n.name, name.c_str()) == 0) {
      *number = n.number;
      return true;
    }
  }
  const char* p = name.c_str();
  // The number must use up the whole text: "16x" stops at the x and is refused.
  return plat::strToInt(*number, &p, 10) && *p == '\0';
}

// *out is assigned after the last item, so a bad list leaves it as it was.
bool parseEncodingList(const std::string& text, std::vector<int>* out) {
  std::vector<int> list;
  size_t start = 0;
  // With <= the text after a last comma is an item too: "Raw," (size 4) gives "Raw", then an empty
  // item at start 4.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    int number;
    if (!encodingFromName(text.substr(start, comma - start), &number)) return false;
    list.push_back(number);
    start = comma + 1;
  }
  *out = list;
  return true;
}

}  // namespace refviewer
