/*
 * Moves pixels already in the framebuffer to the rectangle, so the pixel format is ignored; the
 * source is checked before anything is copied.
 */
#include "tools/refviewer/CopyRectDecoder.h"

#include "kqcore/base/rdr/InStream.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

void CopyRectDecoder::decode(const Rect& r, rdr::InStream& in, const PixelFormat&,
                             Framebuffer& fb) {
  int srcX = in.readU16();
  int srcY = in.readU16();
  if (!Rect{srcX, srcY, r.w, r.h}.fitsIn(fb.width(), fb.height()))
    protocolError("CopyRect source %dx%d+%d+%d outside the framebuffer", r.w, r.h, srcX, srcY);
  fb.copyRect(r, srcX, srcY);
}

}  // namespace refviewer
