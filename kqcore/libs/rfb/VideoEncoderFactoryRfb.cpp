/*
 * Describes the RFB codec with values asked of the callback on each call, and makes encoders for
 * that codec alone. The callback must outlive the factory's use.
 */
#include "kqcore/libs/rfb/VideoEncoderFactoryRfb.h"

#include <cstdio>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rfb/VideoEncoderRfb.h"
#include "kqcore/libs/rfb/VideoFmtpText.h"

namespace rfb {

rtp::VideoEncoder* VideoEncoderFactoryRfb::createEncoder(rtp::VideoEncoderCallback* callback,
                                                         const rtp::MediaFormat& format) {
  // The sender asks only for negotiated formats; anything else is refused
  // rather than encoded in a form the peer did not agree to.
  if (!isRfbFormat(format))
    throw plat::ExceptionFmt("Not an RFB video format: %s/%d", format.encodingName.c_str(),
                             format.clockRate);
  return new VideoEncoderRfb(callback, format, callback_->getPreferredEncoding());
}

plat::String VideoEncoderFactoryRfb::getFmtp() {
  std::vector<int32_t> encodings = callback_->getEncodings();
  // Twelve characters hold the longest 32-bit number, eleven with its sign, and a separator. The
  // extra one leaves room for the terminator, even with an empty list.
  std::vector<char> enc(encodings.size() * 12 + 1);
  encodingListNumbers(encodings, enc.data(), int(enc.size()));
  char pf[128];
  pixelFormatText(callback_->getPixelFormat(), pf);
  Rect fb = callback_->getFramebufferRect();
  char size[32];
  std::snprintf(size, sizeof(size), "%d%s%d", fb.width(), ",", fb.height());
  // The fixed words take 37 characters, so the spare 64 cover them and the terminator.
  std::vector<char> text(enc.size() + sizeof(pf) + sizeof(size) + 64);
  std::snprintf(text.data(), text.size(), "sprop-enc=%s;sprop-pf=%s;sprop-init-size=%s", enc.data(),
                pf, size);
  return plat::String(text.data());
}

}  // namespace rfb
