// Pixel encoders: one object per encoding and writer, made by a factory
// registered under its RFB encoding number. An encoder writes through its
// EncoderCallback and may keep compression state from one update to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/region/RgnRegion.h"
#include "kqcore/libs/rfbenc/EncoderCallback.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace rfb {

struct Point;
struct Rect;
class Region;
class PixelBuffer;
class PixelFormat;
class Encoder;

enum : int32_t {
  kEncodingRaw = 0,
  kEncodingCopyRect = 1,
  kEncodingRRE = 2,
  kEncodingHextile = 5,
  kEncodingZlib = 6,
  kEncodingTRLE = 15,
  kEncodingZRLE = 16,
  kEncodingJPEG = 21,
  kEncodingJRLE = 22,
  kEncodingZRLE2 = 24,
};

using EncoderCreateFn = std::unique_ptr<Encoder> (*)(EncoderCallback* callback, int encoding);
// Whether an encoder can write pixels of a format; a writer falls back to
// Raw for a format its chosen encoder refuses.
using EncoderFormatFn = bool (*)(const PixelFormat& pf);

class Encoder {
 public:
  Encoder(EncoderCallback* callback, int encoding) : callback(callback), encoding(encoding) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  virtual ~Encoder();

  // Called before the changed region is clipped to the requested one.
  virtual void alignRegion(Region& region, const Point& origin);
  // Whether a region written a band at a time, each band through its own
  // writeRects, goes out as it would whole: not when alignRegion grows a
  // band into rows not yet compared, nor under a byte budget per call.
  virtual bool writesBands() const { return true; }
  virtual int getRects(const Region& region, const RgnRect** boxes);
  // `written` is set by the caller to `changed`; true when all of it went
  // out, and then `written` holds what did.
  virtual bool writeRects(const Region& changed, PixelBuffer* pb, PixelBuffer* nativePb,
                          Region* written);
  virtual bool writeRect(const Rect& r, PixelBuffer* pb, PixelBuffer* nativePb);
  // pb is in the viewer's format, nativePb in the server's.
  virtual void writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                             PixelBuffer* nativePb) = 0;
  // Forget stream or palette state so that a fresh decoder can follow.
  virtual void reset() {}
  virtual bool processConfig(rdr::InStream& is);

  // With add, inserts or replaces the factory of the number; without,
  // removes it. A null canEncode accepts every pixel size of 8, 16, 24 or
  // 32 bits.
  static void registerEncoder(int encoding, EncoderCreateFn factory, bool add,
                              EncoderFormatFn canEncode = nullptr);
  static bool isSupported(int encoding);
  // Null when no factory is registered.
  static std::unique_ptr<Encoder> createEncoder(int encoding, EncoderCallback* callback);
  // The registered numbers, ascending; rebuilt at each call (main thread).
  static const std::vector<int32_t>& supportedEncodings();
  // Whether the encoder of the number can write pixels of pf; false for an
  // unregistered number.
  static bool canEncode(int encoding, const PixelFormat& pf);
  // True for whole-byte pixels of 8, 16, 24 or 32 bits.
  static bool isWritablePixelSize(const PixelFormat& pf);
  // The factory of an encoder class E.
  template <class E>
  static std::unique_ptr<Encoder> factory(EncoderCallback* callback, int encoding) {
    return std::make_unique<E>(callback, encoding);
  }

  EncoderCallback* const callback;
  const int encoding;

 protected:
  // Throws plat::Exception unless pb's pixels are a writable size and r lies
  // inside pb, so that a bad rectangle closes the connection instead of
  // reaching a pixel buffer's assertion.
  static void checkSource(const Rect& r, const PixelBuffer* pb);
};

// Registers the factories of every encoder once per process; later calls do
// nothing.
void registerAllEncoders();

}  // namespace rfb
