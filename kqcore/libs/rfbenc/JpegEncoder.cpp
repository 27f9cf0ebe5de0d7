/*
 * Turns rectangles of the native buffer into JPEG images through one compressor_, whose quality
 * and already sent tables carry over between calls, so a quality read by processConfig applies to
 * the rectangles after it.
 */
#include "kqcore/libs/rfbenc/JpegEncoder.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {

namespace {
plat::LogSrc vlog("JpegEncoder");
}  // namespace

JpegEncoder::JpegEncoder(EncoderCallback* callback, int encoding, bool jrle)
    : Encoder(callback, encoding), compressor_(callback->majorVersion(), jrle) {}

void JpegEncoder::alignRegion(Region& region, const Point& origin) {
  region = region.alignedToGrid(Point(16, 16), origin);
}

void JpegEncoder::writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer*,
                                PixelBuffer* nativePb) {
  checkSource(r, nativePb);
  compressor_.compress(r, os, nativePb);
}

bool JpegEncoder::processConfig(rdr::InStream& is) {
  int id = is.readU16();
  if (id != kConfigQuality) {
    vlog.debug("unknown Id: %d", id);
    return true;
  }
  uint32_t quality = is.readU32();
  // Compared while still unsigned: 0xFFFFFFFF is refused here, whereas as an int it would be -1,
  // which setQuality clamps to 0.
  if (quality > 100) throw plat::ProtocolError("jpeg quality %u out of range", quality);
  compressor_.setQuality(int(quality));
  return true;
}

}  // namespace rfb
