/*
 * Stores a block of colours at consecutive indexes, reducing each 16-bit component to 8 bits,
 * after checking that the block fits the map.
 */
#include "tools/refviewer/ColourMap.h"

#include "kqcore/base/rdr/InStream.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

void ColourMap::readEntries(rdr::InStream& in) {
  in.skip(1);
  int first = in.readU16();
  int count = in.readU16();
  if (first + count > kMaxEntries)
    protocolError("colour map entries %d to %d past the last index", first, first + count - 1);
  // Only grows, so earlier entries survive; indexes skipped below first become opaque black.
  if (int(entries_.size()) < first + count) entries_.resize(size_t(first + count), 0xFF000000);
  for (int i = 0; i < count; i++) {
    // The top byte of each 16-bit component.
    uint32_t r = in.readU16() >> 8, g = in.readU16() >> 8, b = in.readU16() >> 8;
    entries_[size_t(first + i)] = 0xFF000000 | r << 16 | g << 8 | b;
  }
}

}  // namespace refviewer
