/*
 * Decodes a Hextile rectangle by walking its 16x16 tiles left to right and top to bottom, painting
 * each straight into the framebuffer. A flags byte opens each tile and decides what follows: raw
 * pixels through RawDecoder, or optional colours and subrectangles over a background fill. Bad
 * data is reported when met, so tiles painted before it stay painted.
 */
#include "tools/refviewer/HextileDecoder.h"

#include "kqcore/base/rdr/InStream.h"
#include "tools/refviewer/RawDecoder.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

void HextileDecoder::decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf,
                            Framebuffer& fb) {
  // Background and foreground carry over from tile to tile within the
  // rectangle; a tile that relies on one never given is bad data.
  bool haveBackground = false;
  bool haveForeground = false;
  uint32_t background = 0;
  uint32_t foreground = 0;
  for (int ty = r.y; ty < r.y + r.h; ty += 16) {
    for (int tx = r.x; tx < r.x + r.w; tx += 16) {
      // Tiles in the last column and row are cut to what remains: a rectangle 20 wide has tiles of
      // 16 and 4.
      Rect tile{tx, ty, r.x + r.w - tx < 16 ? r.x + r.w - tx : 16,
                r.y + r.h - ty < 16 ? r.y + r.h - ty : 16};
      int flags = in.readU8();
      if (flags & kRaw) {
        RawDecoder::readPixels(tile, in, pf, fb, rowBuffer);
        continue;
      }
      if (flags & kBackgroundSpecified) {
        background = pf.readArgb(in);
        haveBackground = true;
      }
      if (!haveBackground) protocolError("Hextile tile at %d,%d has no background", tx, ty);
      fb.fillRect(tile, background);
      if (flags & kForegroundSpecified) {
        if (flags & kSubrectsColoured)
          protocolError("Hextile tile at %d,%d has a foreground and coloured subrectangles", tx,
                        ty);
        foreground = pf.readArgb(in);
        haveForeground = true;
      }
      if (!(flags & kAnySubrects)) continue;
      int count = in.readU8();
      bool coloured = (flags & kSubrectsColoured) != 0;
      if (!coloured && !haveForeground && count > 0)
        protocolError("Hextile tile at %d,%d has subrectangles without a foreground", tx, ty);
      for (int i = 0; i < count; i++) {
        uint32_t colour = coloured ? pf.readArgb(in) : foreground;
        int xy = in.readU8();
        int wh = in.readU8();
        // Each nibble holds 0 to 15, and sizes are stored less one. For example, xy 0x3F and wh
        // 0x10 give a 2x1 area at (3,15) in the tile.
        Rect sub{tile.x + (xy >> 4), tile.y + (xy & 15), (wh >> 4) + 1, (wh & 15) + 1};
        if (sub.x + sub.w > tile.x + tile.w || sub.y + sub.h > tile.y + tile.h)
          protocolError("Hextile subrectangle %dx%d+%d+%d outside its tile at %d,%d", sub.w, sub.h,
                        sub.x - tile.x, sub.y - tile.y, tx, ty);
        fb.fillRect(sub, colour);
      }
    }
  }
}

}  // namespace refviewer
