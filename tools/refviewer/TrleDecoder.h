// TRLE (15): 16x16 tiles straight in the rectangle's data.
#pragma once

#include "tools/refviewer/DecoderTable.h"
#include "tools/refviewer/TileReader.h"

namespace refviewer {

class TrleDecoder : public Decoder {
 public:
  void decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) override {
    tiles.read(r, in, pf, fb);
  }

 private:
  TileReader tiles{TileReader::Kind::TRLE};
};

}  // namespace refviewer
