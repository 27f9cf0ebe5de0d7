// The writer of 6.0: the 5.0 framing for everything the RFB stream still
// carries. Framebuffer updates, colour maps and copies travel as RTP video,
// so their operations refuse; the cursor goes out at once as message 26.
#pragma once

#include "kqcore/libs/rfb/SMsgWriterV5.h"

namespace rfb {

class SMsgWriterV6 : public SMsgWriterV5 {
 public:
  static constexpr int kMsgCursor = 26;

  using SMsgWriterV5::SMsgWriterV5;

  void writeServerInit() override;
  void writeSetColourMapEntries(int first, int count, const ColourMap& cm) override;
  void writeFramebufferUpdateStart() override;
  void writeFramebufferUpdateEnd() override;
  rdr::OutStream* startRect(const Rect& r, int encoding, bool translate) override;
  void writeCopyRect(const Rect& r, const Point& delta) override;
  // No update follows to carry the cursor: the callback writes it now.
  void setCursorCallback(WriteSetCursorCallback* cb) override;
  // Message 26: the image relative to its hot spot, in the connection's
  // lossless encoding, with alpha.
  void writeSetCursor(const Cursor& cursor, const PixelFormat& sourceFormat,
                      const ColourMap* colourMap) override;
  bool needsPseudoRects() override { return desktopSizePending; }
  // The video encoder keeps its own grid.
  void alignRegion(Region&, const Point&) override {}
};

}  // namespace rfb
