// One frame of screen changes that the video sender hands to its packetiser,
// and the packetiser, with its own copy of the pixels, to the encoder.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/Region.h"

namespace rtp {

struct VideoFrame {
  // In the viewer's pixel format; not owned.
  rfb::PixelBuffer* target = nullptr;
  // The desktop framebuffer; not owned.
  rfb::PixelBuffer* source = nullptr;
  // Palette entries to send with the frame: [first, end).
  uint32_t colourMapFirst = 0;
  uint32_t colourMapEnd = 0;
  rfb::Region copied;
  int32_t copyDx = 0;
  int32_t copyDy = 0;
  rfb::Region changed;
  // When the frame was handed over.
  plat::Time time = 0;
  // The most payload bytes one packet may carry.
  uint32_t maxPayload = 0;
  // The congestion model's bandwidth estimate; -1 when it has none.
  double bandwidth = -1;
};

}  // namespace rtp
