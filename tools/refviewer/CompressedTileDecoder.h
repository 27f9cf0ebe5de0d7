// ZRLE and ZRLE2: 64x64 tiles inside one compressed stream that lasts for
// the connection. A rectangle's compressed bytes come after a u32 length
// (protocol 3.x) or fill the rest of its message (4.1); they always end at a
// flush point, so they decode to exactly the rectangle's tiles.
#pragma once

#include <vector>

#include "tools/refviewer/DecoderTable.h"
#include "tools/refviewer/TileReader.h"

namespace refviewer {

class CompressedTileDecoder : public Decoder {
 public:
  void decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) override;

 protected:
  CompressedTileDecoder(TileReader::Kind kind, bool lengthPrefix, const char* name);
  // Appends what `data` decompresses to; more than `limit` bytes in all is
  // bad data.
  virtual void decompress(const std::vector<uint8_t>& data, std::vector<uint8_t>& out,
                          size_t limit) = 0;

  const char* const name;

 private:
  TileReader tiles;
  const bool lengthPrefix;
  std::vector<uint8_t> compressed;
  std::vector<uint8_t> plain;
};

}  // namespace refviewer
