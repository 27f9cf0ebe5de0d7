/*
 * Filters a flat list of entries lazily. The constructor and advance() only set pos, and settle()
 * then moves it to the next selected entry. current() points either into the caller's list or at
 * the one synthesized member, which the next collapsed directory overwrites.
 */
#include "libs/ft/PartialShareEnum.h"

#include <cstring>

namespace ft {

PartialShareEnum::PartialShareEnum(const std::vector<plat::SharedPtr<FileMetadata>>& entries,
                                   size_t first, const char* relName, uint32_t depth)
    : entries(entries), pos(first), depth(depth) {
  const char* r = relName ? relName : "";
  size_t n = std::strlen(r);
  // "docs" and "docs/" both become "docs/", so "docsier" does not match; an empty name matches
  // every entry.
  prefix = (n == 0 || r[n - 1] == '/') ? plat::String(r) : plat::String::format("%s/", r);
  settle();
}

void PartialShareEnum::advance() {
  if (pos < entries.size()) pos++;
  settle();
}

bool PartialShareEnum::listedBefore(size_t index, const plat::String& dir) const {
  size_t len = size_t(dir.length());
  for (size_t i = 0; i < index; i++) {
    const char* n = entries[i]->name.c_str();
    // Equal first len characters mean n is at least that long, so n[len] can be read.
    if (std::strncmp(n, dir.c_str(), len) == 0 && (n[len] == '\0' || n[len] == '/')) return true;
  }
  return false;
}

void PartialShareEnum::settle() {
  cur = nullptr;
  size_t plen = size_t(prefix.length());
  for (; pos < entries.size(); pos++) {
    FileMetadata* e = entries[pos].get();
    const char* n = e->name.c_str();
    if (std::strncmp(n, prefix.c_str(), plen) != 0) continue;
    const char* rest = n + plen;
    if (!*rest) continue;
    if (depth == 0) {
      cur = e;
      return;
    }
    // The depth-th separator of the remainder, if any.
    const char* cut = nullptr;
    uint32_t seps = 0;
    for (const char* p = rest; *p; p++) {
      // With prefix "docs/" and depth 1, "docs/x/y.txt" is cut before "/y.txt" and gives "docs/x".
      if (*p == '/' && ++seps == depth) {
        cut = p;
        break;
      }
    }
    if (!cut) {
      cur = e;
      return;
    }
    plat::String dir = plat::strDup(n, int(cut - n));
    // The search starts at index 0, not at the first entry asked for, so a resumed listing does
    // not repeat a directory.
    if (listedBefore(pos, dir)) continue;
    synthesized = FileMetadata();
    synthesized.name = std::move(dir);
    synthesized.flags = FileMetadata::kDirectory;
    cur = &synthesized;
    return;
  }
}

}  // namespace ft
