// Raw (0): width x height pixels, row by row.
#pragma once

#include <vector>

#include "tools/refviewer/DecoderTable.h"

namespace refviewer {

class RawDecoder : public Decoder {
 public:
  void decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) override;

  // The pixels of r straight from the stream (also the raw tiles of Hextile).
  static void readPixels(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb,
                         std::vector<uint8_t>& rowBuffer);

 private:
  std::vector<uint8_t> rowBuffer;
};

}  // namespace refviewer
