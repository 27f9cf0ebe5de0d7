/*
 * Walks a rectangle in bands of 16 rows, the last one possibly shorter (height 40 gives 16, 16 and
 * 8), and passes each run to the JPEG or ZRLE decoder. Both are members, so their state carries
 * over between rectangles.
 */
#include "tools/refviewer/JrleDecoder.h"

#include <algorithm>
#include <string>

#include "kqcore/base/rdr/InStream.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

void JrleDecoder::decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) {
  runs.clear();
  for (int y = r.y; y < r.y + r.h; y += kBand) {
    int h = std::min(kBand, r.y + r.h - y);
    for (int x = r.x; x < r.x + r.w;) {
      int width = in.readU16();
      int kind = in.readU8();
      // A zero width would never advance x, and a wider run would cross the rectangle's right
      // edge.
      if (width == 0 || width > r.x + r.w - x)
        throw ViewerError(ViewerError::Kind::Protocol,
                          "JRLE run of width " + std::to_string(width) + " does not fit its band");
      Rect run{x, y, width, h};
      runs.push_back({run, kind});
      if (kind == 0)
        jpeg.decodeImage(run, in, fb);
      else if (kind == 1)
        zrle.decode(run, in, pf, fb);
      else
        throw ViewerError(ViewerError::Kind::Protocol,
                          "JRLE run of unknown kind " + std::to_string(kind));
      x += width;
    }
  }
}

}  // namespace refviewer
