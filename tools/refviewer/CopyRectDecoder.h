// CopyRect (1): the source's top-left (u16 x, u16 y) inside the framebuffer.
#pragma once

#include "tools/refviewer/DecoderTable.h"

namespace refviewer {

class CopyRectDecoder : public Decoder {
 public:
  void decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) override;
};

}  // namespace refviewer
