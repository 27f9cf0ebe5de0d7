/*
 * Gathers a rectangle's compressed bytes, has the subclass decompress them, and lets the tile
 * reader draw from the plain bytes. Both buffers are members, cleared for each rectangle. The
 * plain data must be used up exactly by the tiles.
 */
#include "tools/refviewer/CompressedTileDecoder.h"

#include <cstring>

#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

CompressedTileDecoder::CompressedTileDecoder(TileReader::Kind kind, bool prefix, const char* n)
    : name(n), tiles(kind), lengthPrefix(prefix) {}

void CompressedTileDecoder::decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf,
                                   Framebuffer& fb) {
  const int64_t maxPlain = TileReader::maxDataSize(r, 64);
  compressed.clear();
  if (lengthPrefix) {
    uint32_t length = in.readU32();
    // Incompressible data grows by a little more than 1/1000.
    if (length > maxPlain + maxPlain / 64 + 4096)
      protocolError("%s rectangle of %u compressed bytes is too long", name, length);
    // Reached only after the length check, so a bad length cannot cause a huge allocation.
    compressed.resize(length);
    const uint8_t* p = in.readBytes(compressed.data(), int(length));
    if (length) std::memmove(compressed.data(), p, length);
  } else {
    while (!in.atEnd()) {
      if (in.nUnread() == 0) {
        compressed.push_back(in.readU8());
        continue;
      }
      compressed.insert(compressed.end(), in.getPtr(), in.getEnd());
      in.setptr(in.getEnd());
    }
  }
  plain.clear();
  decompress(compressed, plain, size_t(maxPlain));
  rdr::MemInStream tileData(plain.data(), int(plain.size()));
  // Only the tile reading is guarded: running out of plain bytes means bad data, while an end of
  // the outer stream passes through as rdr::EndOfStream.
  try {
    tiles.read(r, tileData, pf, fb);
  } catch (const rdr::EndOfStream&) {
    protocolError("%s data of a %dx%d rectangle end inside a tile", name, r.w, r.h);
  }
  if (size_t(tileData.pos()) != plain.size())
    protocolError("%s: %d bytes left after the last tile", name,
                  int(plain.size()) - tileData.pos());
}

}  // namespace refviewer
