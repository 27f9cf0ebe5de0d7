// The "RFB" video payload of protocol 6.0 drawn onto the viewer's
// framebuffer with its own decoders. A payload holds fragments of rectangle
// records; a record too long for one payload is split over consecutive
// payloads of its frame. Every payload starts from fresh encoder state and
// fresh "previous" values, so one that follows a lost payload can still be
// drawn once the frame's pixel format is known.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/refviewer/ColourMap.h"
#include "tools/refviewer/DecoderTable.h"
#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/PixelFormat.h"

namespace refviewer {

class RfbPayloadDecoder {
 public:
  explicit RfbPayloadDecoder(Framebuffer& fb) : fb(fb) {}

  // One RTP payload in sequence order. `follows`: no sequence number is
  // missing since the previous payload given. After a loss, fragments of a
  // rectangle whose start was lost are skipped, and so are payloads of a
  // frame whose header was lost. Anything the server cannot have written
  // throws ViewerError (Protocol).
  void decode(const std::string& payload, bool follows = true);

  // The frame header's pixel format (with the colour map when it has one).
  const PixelFormat& pixelFormat() const noexcept { return pf; }
  bool haveFormat() const noexcept { return formatKnown; }
  int formatNumber() const noexcept { return format; }
  // Rectangle records drawn so far (tiles, CopyRect, colour map).
  int recordsDrawn() const noexcept { return drawn; }

  // A split rectangle longer than this is refused rather than buffered.
  static constexpr size_t kMaxRecord = 4 << 20;
  // The largest framebuffer side the frame header may give.
  static constexpr uint32_t kMaxSide = 32767;
  static constexpr int kColourMapEncoding = -315;

 private:
  struct Previous {
    int64_t x = 0, y = 0, w = 0, h = 0, dx = 0, dy = 0;
  };
  void readFrameHeader(const uint8_t*& p, const uint8_t* end);
  // Draws one whole record; `base` holds the values before it, `fresh`
  // asks for new decoders for a tile; `tile` tells whether it was one.
  Previous drawRecord(const std::string& record, const Previous& base, bool fresh, bool& tile);
  void drawColourMap(const uint8_t* p, const uint8_t* end);

  Framebuffer& fb;
  PixelFormat pf;
  ColourMap colourMap;
  bool formatKnown = false;
  int format = 0;
  // The decoders of the current payload: fresh for each, as the server's
  // encoder is.
  std::unique_ptr<DecoderTable> decoders;
  // A split record waiting for its later fragments, and the previous values it
  // was written against.
  bool pending = false;
  std::string pendingRecord;
  Previous pendingBase;
  bool pendingReset = false;
  int drawn = 0;
};

}  // namespace refviewer
