/*
 * Turns TRLE, ZRLE and ZRLE2 tile data, already decompressed, into framebuffer pixels. read()
 * first works out how many bytes a compressed pixel has and where they sit, then walks the tiles
 * row by row; readTile() picks the drawing method from the subencoding byte. The palette is a
 * member because a later TRLE tile may reuse it, so tiles have to be read in order. ZRLE2 raw
 * tiles take a separate path that collects the whole tile before undoing its filter.
 */
#include "tools/refviewer/TileReader.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/rdr/InStream.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

// Packed indexes use 1, 2 or 4 bits, so three colours take 2 bits. A single colour takes none, and
// its tile has no index bytes.
int indexBits(int paletteSize) {
  if (paletteSize <= 1) return 0;
  if (paletteSize == 2) return 1;
  if (paletteSize <= 4) return 2;
  return 4;
}

// The length is 1 plus the sum of the bytes up to and including the first that is not 255: 255, 4
// gives 260. The cap stops an endless row of 255s; callers still compare the result with the
// pixels left.
int runLength(rdr::InStream& in) {
  int length = 1;
  for (;;) {
    int b = in.readU8();
    length += b;
    if (b != 255) return length;
    if (length > 64 * 64) protocolError("run length beyond the tile");
  }
}

// Where a channel's byte lies in a four-byte pixel, -1 when it is not a
// whole byte.
int bytePosition(const PixelFormat& pf, int max, int shift) {
  // A shift of 16 is byte 2 in little-endian order and byte 1 in big-endian order.
  if (max != 255 || shift % 8 != 0 || shift > 24) return -1;
  return pf.bigEndian ? 3 - shift / 8 : shift / 8;
}

}  // namespace

TileReader::TileReader(Kind k) : kind(k), tileSize(k == Kind::TRLE ? 16 : 64) {}

int64_t TileReader::maxDataSize(const Rect& r, int tile) {
  // Partial tiles count as whole ones, in 64 bits. For 100x50 with 64-pixel tiles there are 2, so
  // the bound is 25000 + 2 * 510 + 16 = 26036.
  int64_t tiles = int64_t((r.w + tile - 1) / tile) * ((r.h + tile - 1) / tile);
  // Run-length pixels with one length byte each, plus a palette and the
  // subencoding and filter bytes of every tile.
  return int64_t(r.w) * r.h * 5 + tiles * (2 + 127 * 4) + 16;
}

void TileReader::read(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) {
  int bpp = pf.bytesPerPixel();
  if (bpp != 1 && bpp != 2 && bpp != 4)
    throw ViewerError(ViewerError::Kind::Unsupported, "tile encodings need 8, 16 or 32 bpp");
  cpixelBytes = bpp;
  cpixelOffset = 0;
  // A colour map's shifts mean nothing and may be anything.
  if (pf.trueColour && pf.bpp == 32 && pf.depth <= 24) {
    // Find the byte that no channel uses, as a three-byte CPIXEL omits it. With the mask
    // 0x00FFFFFF on a little-endian format the unused byte is last in memory and the offset is 0;
    // on a big-endian one it is first and the offset is 1.
    uint32_t mask = uint32_t(pf.redMax) << pf.redShift | uint32_t(pf.greenMax) << pf.greenShift |
                    uint32_t(pf.blueMax) << pf.blueShift;
    bool inLow = mask <= 0xFFFFFF;
    bool inHigh = (mask & 0xFF) == 0;
    // The three bytes that come first in memory when both would do.
    if (pf.bigEndian ? inHigh : inLow) {
      cpixelBytes = 3;
    } else if (inLow || inHigh) {
      cpixelBytes = 3;
      cpixelOffset = 1;
    }
  }
  // Palette reuse must not reach back into an earlier rectangle.
  palette.clear();
  // Tiles on the right and bottom edges are cut to the rectangle: a width of 70 gives tiles of 64
  // and 6 pixels.
  for (int ty = r.y; ty < r.y + r.h; ty += tileSize)
    for (int tx = r.x; tx < r.x + r.w; tx += tileSize)
      readTile(Rect{tx, ty, std::min(tileSize, r.x + r.w - tx), std::min(tileSize, r.y + r.h - ty)},
               in, pf, fb);
}

uint32_t TileReader::readCpixel(rdr::InStream& in, const PixelFormat& pf) const {
  uint8_t b[4] = {0, 0, 0, 0};
  // readBytes() may return a pointer into the stream's own buffer instead of filling b, so the
  // bytes are moved into place either way. The byte left out stays zero.
  const uint8_t* src = in.readBytes(b + cpixelOffset, cpixelBytes);
  std::memmove(b + cpixelOffset, src, size_t(cpixelBytes));
  return pf.toArgb(pf.pixelFromBytes(b));
}

void TileReader::readPalette(int size, rdr::InStream& in, const PixelFormat& pf) {
  palette.resize(size_t(size));
  for (int i = 0; i < size; i++) palette[size_t(i)] = readCpixel(in, pf);
}

void TileReader::readTile(const Rect& t, rdr::InStream& in, const PixelFormat& pf,
                          Framebuffer& fb) {
  int sub = in.readU8();
  // Every ZRLE2 tile has the filter byte, even where it must be zero, so it is read before the
  // subencoding is looked at.
  int filter = kind == Kind::ZRLE2 ? in.readU8() : 0;
  if (filter != 0 && sub != 0)
    protocolError("tile at %d,%d: filter %d on subencoding %d", t.x, t.y, filter, sub);
  bool trle = kind == Kind::TRLE;
  if (sub == 0) {
    if (kind == Kind::ZRLE2) return readFilteredRaw(t, filter, in, pf, fb);
    for (int y = t.y; y < t.y + t.h; y++)
      for (int x = t.x; x < t.x + t.w; x++) fb.set(x, y, readCpixel(in, pf));
    return;
  }
  if (sub == 1) {
    // The colour goes through the palette, not a local, so that a following TRLE tile can reuse
    // it.
    readPalette(1, in, pf);
    fb.fillRect(t, palette[0]);
    return;
  }
  if (sub <= 16 || (sub == 127 && trle)) {
    if (sub != 127)
      readPalette(sub, in, pf);
    else if (palette.empty())
      protocolError("tile at %d,%d reuses a palette never sent", t.x, t.y);
    int bits = indexBits(int(palette.size()));
    int size = int(palette.size());
    for (int y = t.y; y < t.y + t.h; y++) {
      // Each row starts on a new byte, so bits left over from the row above are dropped.
      int byte = 0, left = 0;
      for (int x = t.x; x < t.x + t.w; x++) {
        int index = 0;
        if (bits) {
          if (left == 0) {
            byte = in.readU8();
            left = 8;
          }
          left -= bits;
          // The leftmost pixel is in the top bits: with four colours 0x1B is 00 01 10 11, giving
          // indexes 0, 1, 2, 3.
          index = (byte >> left) & ((1 << bits) - 1);
        }
        // With three colours the two-bit index can still be 3, so the bit width alone does not
        // keep it in range.
        if (index >= size)
          protocolError("tile at %d,%d: palette index %d of %d", t.x, t.y, index, size);
        fb.set(x, y, palette[size_t(index)]);
      }
    }
    return;
  }
  if (sub == 128) {
    int n = t.w * t.h;
    for (int i = 0; i < n;) {
      uint32_t colour = readCpixel(in, pf);
      int length = runLength(in);
      // Checked before drawing, since the loop below would otherwise write outside the tile. A run
      // may go on from one row into the next.
      if (length > n - i) protocolError("tile at %d,%d: run past its end", t.x, t.y);
      for (; length > 0; length--, i++) fb.set(t.x + i % t.w, t.y + i / t.w, colour);
    }
    return;
  }
  if (sub >= 130 || (sub == 129 && trle)) {
    if (sub != 129)
      readPalette(sub - 128, in, pf);
    else if (palette.empty())
      protocolError("tile at %d,%d reuses a palette never sent", t.x, t.y);
    int size = int(palette.size());
    int n = t.w * t.h;
    for (int i = 0; i < n;) {
      int index = in.readU8();
      int length = 1;
      // The top bit says that a run length follows; without it the byte stands for a single pixel.
      if (index & 128) {
        index &= 127;
        length = runLength(in);
      }
      if (index >= size)
        protocolError("tile at %d,%d: palette index %d of %d", t.x, t.y, index, size);
      if (length > n - i) protocolError("tile at %d,%d: run past its end", t.x, t.y);
      for (; length > 0; length--, i++)
        fb.set(t.x + i % t.w, t.y + i / t.w, palette[size_t(index)]);
    }
    return;
  }
  // What is left is 17 to 126, and for ZRLE and ZRLE2 also 127 and 129, the two that reuse a
  // palette.
  protocolError("tile at %d,%d: subencoding %d unused", t.x, t.y, sub);
}

// Undoes the predictor (row by row, left to right), then the colour
// transform, on whole pixels; a three-byte CPIXEL's missing byte is zero.
void TileReader::readFilteredRaw(const Rect& t, int filter, rdr::InStream& in,
                                 const PixelFormat& pf, Framebuffer& fb) {
  const int d = pf.bytesPerPixel();
  const int n = t.w * t.h;
  const int row = t.w * d;
  // The low two bits choose the predictor and bit 16 the colour transform, so values such as 4 or
  // 32 are refused.
  if (filter & ~(3 | 16)) protocolError("tile at %d,%d: unknown filter bits %d", t.x, t.y, filter);
  if (filter && d == 1) protocolError("tile at %d,%d: filter on one-byte pixels", t.x, t.y);
  // Cleared for each tile, so the byte that a three-byte CPIXEL omits is zero and stays zero
  // through the predictors.
  bytes.assign(size_t(n) * size_t(d), 0);
  for (int i = 0; i < n; i++) {
    uint8_t* p = &bytes[size_t(i) * d + size_t(cpixelOffset)];
    std::memmove(p, in.readBytes(p, cpixelBytes), size_t(cpixelBytes));
  }
  uint8_t* b = bytes.data();
  switch (filter & 3) {
    case 1:
      // Each byte adds the same byte of the pixel to its left, modulo 256: 10, 5, 251 become 10,
      // 15, 10. Starting at d leaves each row's first pixel as sent.
      for (int y = 0; y < t.h; y++)
        for (int x = d; x < row; x++) b[y * row + x] = uint8_t(b[y * row + x] + b[y * row + x - d]);
      break;
    case 2:
      // Adds the byte one row up, which has already been restored; the first row is kept as sent.
      for (int i = row; i < n * d; i++) b[i] = uint8_t(b[i] + b[i - row]);
      break;
    case 3:
      for (int y = 0; y < t.h; y++)
        for (int x = 0; x < row; x++) {
          int i = y * row + x;
          // The very first pixel has no neighbour to predict from. The rest of the first row uses
          // the left one, the first column the one above, and the others left + above - upper
          // left, clamped: 200 + 100 - 20 gives 255.
          if (y == 0 && x < d) continue;
          int predicted;
          if (y == 0)
            predicted = b[i - d];
          else if (x < d)
            predicted = b[i - row];
          else
            predicted = std::clamp(b[i - d] + b[i - row] - b[i - row - d], 0, 255);
          b[i] = uint8_t(b[i] + predicted);
        }
      break;
    default:
      break;
  }
  if (filter & 16) {
    int red = bytePosition(pf, pf.redMax, pf.redShift);
    int green = bytePosition(pf, pf.greenMax, pf.greenShift);
    int blue = bytePosition(pf, pf.blueMax, pf.blueShift);
    // The transform adds whole bytes, so all three channels must be eight bits wide and
    // byte-aligned in a 32-bit pixel.
    if (d != 4 || red < 0 || green < 0 || blue < 0)
      protocolError("tile at %d,%d: colour transform without byte channels", t.x, t.y);
    for (int i = 0; i < n; i++) {
      uint8_t* p = b + i * d;
      p[red] = uint8_t(p[red] + p[green]);
      p[blue] = uint8_t(p[blue] + p[green]);
    }
  }
  for (int i = 0; i < n; i++)
    fb.set(t.x + i % t.w, t.y + i / t.w, pf.toArgb(pf.pixelFromBytes(b + i * d)));
}

}  // namespace refviewer
