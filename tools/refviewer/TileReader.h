// The tile data of TRLE (15), ZRLE (16) and ZRLE2 (24): square tiles, each a
// subencoding byte, then raw, solid, packed-palette or run-length data in
// compressed pixels (CPIXELs). ZRLE2 adds a filter byte after the
// subencoding of every tile and undoes it on raw tiles.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/Rect.h"

namespace rdr {
class InStream;
}

namespace refviewer {

class TileReader {
 public:
  enum class Kind { TRLE, ZRLE, ZRLE2 };
  explicit TileReader(Kind kind);

  // Reads the tiles of r; bad data throws ViewerError (Protocol).
  void read(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb);

  // The largest tile data of r in any subencoding, to bound decompression.
  static int64_t maxDataSize(const Rect& r, int tileSize);

 private:
  void readTile(const Rect& t, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb);
  uint32_t readCpixel(rdr::InStream& in, const PixelFormat& pf) const;
  void readFilteredRaw(const Rect& t, int filter, rdr::InStream& in, const PixelFormat& pf,
                       Framebuffer& fb);
  void readPalette(int size, rdr::InStream& in, const PixelFormat& pf);

  const Kind kind;
  const int tileSize;
  // Bytes of a CPIXEL and, for three-byte ones, where they sit in the pixel.
  int cpixelBytes = 4;
  int cpixelOffset = 0;
  std::vector<uint32_t> palette;  // ARGB colours
  std::vector<uint8_t> bytes;
};

}  // namespace refviewer
