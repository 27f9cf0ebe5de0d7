// registerAllEncoders lives beside the settings so that every program that
// registers the encoders also lists their settings.
#include "kqcore/libs/rfbenc/EncoderParams.h"

#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/HextileEncoder.h"
#include "kqcore/libs/rfbenc/JpegEncoder.h"
#include "kqcore/libs/rfbenc/JrleEncoder.h"
#include "kqcore/libs/rfbenc/RawEncoder.h"
#include "kqcore/libs/rfbenc/TRLEEncoder.h"
#include "kqcore/libs/rfbenc/ZRLE2Encoder.h"
#include "kqcore/libs/rfbenc/ZRLEEncoder.h"

namespace rfb {

// The last two arguments are the lowest and highest value, here 0 and 100 around a default of 50.
plat::IntParameter jpegQuality("JpegQuality",
                               "Default JPEG compression.  0 - Maximum compression, 100 = "
                               "Maximum quality",
                               50, true, nullptr, 0, 100);
plat::StringParameter jrleReducedFormat("JrleReducedFormat",
                                        "Effective pixel format for ZRLE-encoded pixels in JRLE",
                                        "rgb666", true);
plat::BoolParameter miniUpdates("MiniUpdates",
                                "Send only small updates to avoid problems on slow links", false,
                                true);
// The upper bound is the largest 32-bit int, so in effect there is no upper limit; negative sizes
// are excluded.
plat::IntParameter miniUpdateSize("MiniUpdateSize", "Size in bytes to restrict mini updates", 16384,
                                  true, nullptr, 0, 2147483647);
// These are zlib's own level numbers: -1 selects the library's default, 0 stores without
// compressing and 9 compresses hardest.
plat::IntParameter zlibLevel("ZlibLevel", "Zlib compression level (-1=auto, 0=lowest)", -1, true,
                             nullptr, -1, 9);
// 22 is the zstd library's highest level.
plat::IntParameter zstdLevel("ZstdLevel", "Zstd compression level (0=auto,1=lowest,-1=very low)", 0,
                             true, nullptr, -10, 22);

// CopyRect, RRE and Zlib get no factory here, so createEncoder returns null for them unless the
// program registers its own.
void registerAllEncoders() {
  // The flag makes later calls leave the table alone, so a factory the program has replaced or
  // removed since is not put back. Neither the flag nor the table is locked: make the first call
  // before other threads use encoders.
  static bool done = false;
  if (done) return;
  done = true;
  // In the order 0, 5, 16, 24, 15, 21, 22 as the encoders exist.
  Encoder::registerEncoder(kEncodingRaw, Encoder::factory<RawEncoder>, true);
  // No format check is given for Raw and Hextile, so canEncode falls back to isWritablePixelSize
  // and accepts 24-bit pixels too.
  Encoder::registerEncoder(kEncodingHextile, Encoder::factory<HextileEncoder>, true);
  // The tile coders have no 24-bit form: such viewers get Raw.
  Encoder::registerEncoder(kEncodingZRLE, ZRLEEncoder::create, true, XrleCoder::canCode);
  Encoder::registerEncoder(kEncodingZRLE2, ZRLE2Encoder::create, true, XrleCoder::canCode);
  Encoder::registerEncoder(kEncodingTRLE, Encoder::factory<TRLEEncoder>, true, XrleCoder::canCode);
  // JPEG also goes without a check, unlike JRLE below, which shares the limits of the tile coders.
  Encoder::registerEncoder(kEncodingJPEG, Encoder::factory<JpegEncoder>, true);
  Encoder::registerEncoder(kEncodingJRLE, Encoder::factory<JrleEncoder>, true, XrleCoder::canCode);
}

}  // namespace rfb
