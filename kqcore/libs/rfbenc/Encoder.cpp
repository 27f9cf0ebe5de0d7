/*
 * Keeps the process-wide table from encoding number to encoder factory and supplies the default
 * behaviour of an encoder. By default writeRects asks the callback for the boxes of a region, and
 * writeRect brackets each box's writeRectData with startRect and endRect. The table has no lock,
 * so registration must be finished before other threads look anything up.
 */
#include "kqcore/libs/rfbenc/Encoder.h"

#include <map>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {

namespace {

struct Factory {
  EncoderCreateFn create;
  EncoderFormatFn canEncode;
};

// Filled at server creation, read afterwards (also from the video threads).
std::map<int, Factory>& registry() {
  static std::map<int, Factory> map;
  return map;
}

}  // namespace

Encoder::~Encoder() = default;

void Encoder::alignRegion(Region&, const Point&) {}

int Encoder::getRects(const Region& region, const RgnRect** boxes) {
  return callback->getRects(region, boxes);
}

// All boxes go out here, so the caller's preset of the last argument to the changed region is
// already right and stays untouched.
bool Encoder::writeRects(const Region& changed, PixelBuffer* pb, PixelBuffer* nativePb, Region*) {
  const RgnRect* boxes = nullptr;
  int n = getRects(changed, &boxes);
  for (int i = 0; i < n; i++) writeRect(Rect(boxes[i]), pb, nativePb);
  return true;
}

bool Encoder::writeRect(const Rect& r, PixelBuffer* pb, PixelBuffer* nativePb) {
  rdr::OutStream* os = callback->startRect(r, encoding, true);
  writeRectData(r, os, pb, nativePb);
  callback->endRect(false);
  return true;
}

bool Encoder::processConfig(rdr::InStream&) {
  return true;
}

void Encoder::registerEncoder(int encoding, EncoderCreateFn factory, bool add,
                              EncoderFormatFn canEncode) {
  if (add)
    registry()[encoding] = Factory{factory, canEncode};
  else
    registry().erase(encoding);
}

bool Encoder::isSupported(int encoding) {
  return registry().count(encoding) != 0;
}

std::unique_ptr<Encoder> Encoder::createEncoder(int encoding, EncoderCallback* callback) {
  auto it = registry().find(encoding);
  if (it == registry().end() || !it->second.create) return nullptr;
  return it->second.create(callback, encoding);
}

const std::vector<int32_t>& Encoder::supportedEncodings() {
  // One list shared by all callers: the next call rebuilds it under any reference still held, so
  // copy what must last.
  static std::vector<int32_t> list;
  list.clear();
  for (const auto& [number, factory] : registry()) list.push_back(number);
  return list;
}

bool Encoder::canEncode(int encoding, const PixelFormat& pf) {
  auto it = registry().find(encoding);
  if (it == registry().end()) return false;
  // Without a check of its own, an encoder is taken to accept the four whole-byte pixel sizes.
  return it->second.canEncode ? it->second.canEncode(pf) : isWritablePixelSize(pf);
}

bool Encoder::isWritablePixelSize(const PixelFormat& pf) {
  return pf.bpp == 8 || pf.bpp == 16 || pf.bpp == 24 || pf.bpp == 32;
}

void Encoder::checkSource(const Rect& r, const PixelBuffer* pb) {
  if (!isWritablePixelSize(pb->getPF()))
    throw plat::Exception(0, "Cannot encode pixels of %d bits", int(pb->getPF().bpp));
  if (!pb->getRect().encloses(r)) {
    // Each format call writes into its own buffer, since both texts are needed in one message.
    char a[64], b[64];
    throw plat::Exception(0, "Encoder rectangle %s outside the frame %s", r.format(a),
                          pb->getRect().format(b));
  }
}

}  // namespace rfb
